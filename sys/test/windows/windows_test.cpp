/*
 * Checks the layer between the library and Windows: error codes as text and as portable
 * conditions, strict and lenient text conversion, file names, handle ownership, descriptors from
 * SDDL, and thread names. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "tessel/sys/path.h"
#include "tessel/sys/process.h"
#include "tessel/sys/win32.h"
#include "tessel/testing/threads.h"

namespace Tessel::Sys {
namespace {

TEST(Win32Test, ACodeReadsAsTheSystemsTextOnOneLineThenTheNumber) {
  const std::string text = Win32Error(ERROR_ACCESS_DENIED).message();
  EXPECT_NE(text.find(" (5)"), std::string::npos) << text;
  // The suffix " (5)" is four characters long, so anything longer has text before the number.
  EXPECT_GT(text.size(), 4u) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(Win32Error(WSAEADDRINUSE).message().find("Unknown error"), std::string::npos);
  // WinHTTP's codes read in words too, where its library has no text.
  const std::string winHttp = Win32Error(12029).message();
  EXPECT_NE(winHttp.find(" (12029)"), std::string::npos);
  // A message that began with "Error (" would be the bare number without words.
  EXPECT_NE(winHttp.rfind("Error (", 0), 0u) << winHttp;
  EXPECT_EQ(Win32Error(12002), std::errc::timed_out);
  // Code 0 is no error and tests as false.
  EXPECT_FALSE(Win32Error(0));
}

TEST(Win32Test, CodesCompareEqualToTheirPortableMeaning) {
  struct Case {
    unsigned long code;
    std::errc meaning;
  };
  for (const Case& c : {Case{ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
                        Case{ERROR_ACCESS_DENIED, std::errc::permission_denied},
                        Case{ERROR_ALREADY_EXISTS, std::errc::file_exists},
                        Case{WSAECONNREFUSED, std::errc::connection_refused},
                        Case{WSAEWOULDBLOCK, std::errc::operation_would_block}}) {
    EXPECT_EQ(Win32Error(c.code), c.meaning) << c.code;
  }
  // The last error is kept per thread and any system call may change it, so it is read right away.
  SetLastError(ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(LastWin32Error(), std::errc::no_such_file_or_directory);
}

TEST(Win32Test, TextCrossesToTheSystemOnlyWhenValid) {
  std::wstring wide;
  ASSERT_FALSE(ToWide("\xE6\x97\xA5 \xF0\x9F\x98\x80", wide));
  EXPECT_EQ(wide, L"\x65E5 \xD83D\xDE00");
  EXPECT_EQ(ToWide("bad\xC0\xAF", wide), std::errc::illegal_byte_sequence);
  // wide still held the text converted above, so this shows that a failure clears it.
  EXPECT_TRUE(wide.empty());
  EXPECT_EQ(ToUtf8(L"a\xD800z"), "a\xEF\xBF\xBDz");
}

// A file name is UTF-16; bytes that are not UTF-8 are read in the ANSI code
// page (1252 here), as names from elsewhere are.
TEST(Win32Test, FileNamesAreUtf16AndAnythingElseIsAnsi) {
  EXPECT_EQ(PathFromUtf8("\xE6\x97\xA5\\caf\xC3\xA9").native(), L"\x65E5\\caf\xE9");
  // 0xE9 opens a three-byte sequence in UTF-8, but nothing follows, so the name is read as ANSI,
  // where it is U+00E9.
  EXPECT_EQ(PathFromUtf8("caf\xE9").native(), L"caf\xE9");
  EXPECT_EQ(Utf8FromPath(std::wstring(L"a\xD800z")), "a\xEF\xBF\xBDz");
}

TEST(Win32Test, AHandleClosesWithItsOwner) {
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  HANDLE copy = nullptr;
  // The copy is a second handle to the same event, so it must stay open when raw is closed.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), raw, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  { UniqueHandle owned(raw); }
  DWORD flags = 0;
  // Fails because the owner closed raw at the end of its scope.
  EXPECT_FALSE(GetHandleInformation(raw, &flags));
  UniqueHandle kept(copy);
  EXPECT_TRUE(GetHandleInformation(kept.Get(), &flags));
}

TEST(Win32Test, TheCurrentUsersSidMakesAnOwnerOnlyDescriptor) {
  std::wstring sid;
  ASSERT_FALSE(CurrentUserSid(sid));
  EXPECT_EQ(sid.rfind(L"S-1-", 0), 0u);
  LocalMemory descriptor;
  EXPECT_FALSE(DescriptorFromSddl(L"D:P(A;;FA;;;" + sid + L")", descriptor));
  EXPECT_NE(descriptor, nullptr);
  EXPECT_TRUE(DescriptorFromSddl(L"D:P(not sddl", descriptor));
}

TEST(Win32Test, AThreadsNameIsWhatTheSystemShows) {
  // Runs on a thread of its own so that the test runner's thread keeps its name.
  std::thread([] {
    NameThisThread("sys-test-name");
    EXPECT_EQ(Testing::CurrentThreadName(), "sys-test-name");
  }).join();
  EXPECT_EQ(CurrentProcessId(), GetCurrentProcessId());
}

}  // namespace
}  // namespace Tessel::Sys
