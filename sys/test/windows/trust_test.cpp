/*
 * Checks who may own or change an object before it counts as trusted. The first tests judge
 * security descriptors built in memory from SDDL text or by hand, so they need no files. The later
 * ones put access lists on real files in a temporary directory, where the check also covers the
 * directories above, up to an optional base. Expected results are mostly exact messages, with an
 * empty one meaning trusted, so a change of wording breaks these tests.
 */
#include "tessel/sys/trust.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tessel/sys/win32.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"

// After windows.h.
#include <aclapi.h>
#include <sddl.h>

namespace Tessel::Sys {
namespace {

namespace fs = std::filesystem;

// A made-up account that stands for the user running the check; the cases use 1002 at the end for
// a different user.
constexpr const wchar_t* kSelf = L"S-1-5-21-1-2-3-1001";
#define TRUSTED_INSTALLER L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"

// Judges a descriptor written as SDDL, with kSelf as the current user. Text that does not parse
// fails the test and also returns its error, so a broken case cannot pass as trusted.
Status Decide(const std::wstring& sddl, DWORD rights = kChangingRights) {
  LocalMemory descriptor;
  if (std::error_code error = DescriptorFromSddl(sddl, descriptor)) {
    ADD_FAILURE() << ToUtf8(sddl) << ": " << error.message();
    return error;
  }
  PSID self = nullptr;
  // The system allocates this SID with LocalAlloc, so LocalMemory takes it over and keeps it alive
  // until the check has returned.
  ConvertStringSidToSidW(kSelf, &self);
  const LocalMemory ownedSelf(self);
  return CheckTrustedDescriptor(descriptor.get(), self, rights);
}

TEST(TrustTest, OwnersAndWritersOtherThanTheAdministratorsMakeADescriptorUntrusted) {
  struct Case {
    const wchar_t* what;
    std::wstring sddl;
    const char* reason;  // "" when trusted
  };
  // O:SYD:P reads as owner SY, then a protected access list. Entries marked IO apply to children
  // and not to the object itself, so they do not count here. In 0x116 the bits 0x2 (write data)
  // and 0x4 (append data) make BU a writer; 0x10 and 0x100 alone would not. An access list with no
  // entries allows nobody and is trusted, unlike a missing one, which the next test covers.
  const Case cases[] = {
      {L"a directory made protected",
       L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", ""},
      {L"Program Files as Windows ships it",
       L"O:" TRUSTED_INSTALLER L"G:" TRUSTED_INSTALLER L"D:PAI(A;;FA;;;" TRUSTED_INSTALLER L")(A;"
       L"CIIO;"
       L"GA;;"
       L";" TRUSTED_INSTALLER L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;"
       L"GA;;;BA)"
       L"(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)"
       L"(A;OICIIO;GXGR;;;AC)",
       ""},
      {L"ProgramData itself, a base",
       L"O:SYD:PAI(A;OICIIO;FA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
       L"(A;CI;0x116;;;BU)",
       "writable by S-1-5-32-545"},
      {L"a folder made under ProgramData, inheriting",
       L"O:BAD:AI(A;OICIIOID;FA;;;CO)(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)"
       L"(A;CIID;0x116;;;BU)",
       "writable by S-1-5-32-545"},
      {L"a volume's root", L"O:SYD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;;0x4;;;AU)",
       "writable by S-1-5-11"},
      {L"owned by another user", L"O:S-1-5-21-1-2-3-1002D:P(A;;FA;;;SY)",
       "owned by S-1-5-21-1-2-3-1002, not SYSTEM or Administrators"},
      {L"owned by Everyone", L"O:WDD:P(A;;FA;;;SY)",
       "owned by S-1-1-0, not SYSTEM or Administrators"},
      {L"the copy's own user's", std::wstring(L"O:") + kSelf + L"D:P(A;;FA;;;" + kSelf + L")", ""},
      {L"another user may write",
       std::wstring(L"O:BAD:P(A;;FA;;;BA)(A;;0x1301bf;;;S-1-5-21-1-2-3-1002)"),
       "writable by S-1-5-21-1-2-3-1002"},
      {L"everyone may write", L"O:BAD:(A;;FA;;;SY)(A;;0x1301bf;;;WD)", "writable by S-1-1-0"},
      {L"an empty access list", L"O:SYD:P", ""},
      {L"denied, not allowed", L"O:SYD:P(D;;FA;;;WD)(A;;FA;;;SY)", ""},
      {L"handed down only", L"O:SYD:P(A;OICIIO;FA;;;BU)(A;;FA;;;SY)", ""},
      {L"OWNER RIGHTS of a trusted owner", L"O:BAD:P(A;;FA;;;OW)", ""},
  };
  for (const Case& c : cases) {
    const Status status = Decide(c.sddl);
    // Success has an empty message, so one comparison covers trusted and untrusted cases alike.
    EXPECT_EQ(status.Message(), c.reason) << ToUtf8(c.what);
    if (!status.Ok()) {
      EXPECT_EQ(status.Code(), std::errc::permission_denied) << ToUtf8(c.what);
    }
  }
}

// Made by hand: Wine's SDDL reader makes neither.
TEST(TrustTest, NoAccessListAndObjectEntriesAreReadForWhatTheyAllow) {
  BYTE system[SECURITY_MAX_SID_SIZE], users[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof system;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
  // The first call overwrote size with the length of the SID it wrote, so it must be set again.
  size = sizeof users;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, system, FALSE));
  // Present but null means no access control at all: everyone gets full access.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  EXPECT_EQ(CheckTrustedDescriptor(&descriptor, nullptr).Message(),
            "open to everyone (no access list)");

  // With both GUIDs, or one, before the SID.
  for (DWORD flags :
       {static_cast<DWORD>(ACE_OBJECT_TYPE_PRESENT | ACE_INHERITED_OBJECT_TYPE_PRESENT),
        static_cast<DWORD>(ACE_OBJECT_TYPE_PRESENT)}) {
    // Room for the whole structure and the largest SID after it, zeroed and aligned for the DWORD
    // fields.
    alignas(DWORD) BYTE entry[sizeof(ACCESS_ALLOWED_OBJECT_ACE) + sizeof users] = {};
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE*>(entry);
    ace->Header.AceType = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
    ace->Header.AceSize = static_cast<WORD>(sizeof entry);
    ace->Mask = FILE_WRITE_DATA;
    ace->Flags = flags;
    // An absent GUID takes no space, so the SID moves up into its place. With both GUIDs it starts
    // at byte 44, with one at byte 28; code that always read SidStart would start 16 bytes too
    // late.
    void* sid = flags & ACE_INHERITED_OBJECT_TYPE_PRESENT
                    ? static_cast<void*>(&ace->SidStart)
                    : static_cast<void*>(&ace->InheritedObjectType);
    ASSERT_TRUE(CopySid(sizeof users, sid, users));
    alignas(DWORD) BYTE buffer[256];
    auto* acl = reinterpret_cast<PACL>(buffer);
    // Object entries need the DS revision; an access list of the plain revision does not take
    // them.
    ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION_DS));
    ASSERT_TRUE(AddAce(acl, ACL_REVISION_DS, MAXDWORD, entry, sizeof entry));
    // The descriptor stores a pointer to the access list, not a copy, so buffer must live until
    // the check below is done.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
    EXPECT_EQ(CheckTrustedDescriptor(&descriptor, nullptr).Message(), "writable by S-1-5-32-545");
  }
}

TEST(TrustTest, EachRightThatChangesAnObjectCountsAndNoOtherDoes) {
  struct Case {
    DWORD right;
    bool changes;
  };
  // Generic rights are listed too, as an entry can hold them before they are mapped to file
  // rights. Writing extended attributes or plain attributes leaves the content alone and does not
  // count.
  for (const Case& c :
       {Case{FILE_WRITE_DATA, true}, Case{FILE_APPEND_DATA, true}, Case{FILE_DELETE_CHILD, true},
        Case{DELETE, true}, Case{WRITE_DAC, true}, Case{WRITE_OWNER, true},
        Case{GENERIC_WRITE, true}, Case{GENERIC_ALL, true}, Case{FILE_GENERIC_READ, false},
        Case{FILE_GENERIC_EXECUTE, false}, Case{FILE_WRITE_EA, false},
        Case{FILE_WRITE_ATTRIBUTES, false}, Case{SYNCHRONIZE | READ_CONTROL, false}}) {
    // SDDL takes the mask as a decimal number: DELETE, 0x10000, becomes (A;;65536;;;BU).
    const Status status = Decide(L"O:SYD:P(A;;" + std::to_wstring(c.right) + L";;;BU)");
    EXPECT_EQ(status.Message(), c.changes ? "writable by S-1-5-32-545" : "") << std::hex << c.right;
  }
  // Asked about reading too, a reader counts.
  EXPECT_EQ(Decide(L"O:SYD:P(A;;FR;;;BU)", kChangingRights | FILE_READ_DATA).Message(),
            "open to S-1-5-32-545");
}

TEST(TrustTest, PrivilegeIsTheSystemAccountOrAnElevatedAdministrator) {
  std::vector<char> elevation;
  ASSERT_FALSE(ProcessTokenInformation(TokenElevation, elevation));
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
  BOOL member = FALSE;
  // A null token means the calling thread's own. Membership counts only while the group is
  // enabled, so an administrator running without elevation is not a member here.
  ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
  const bool elevated = reinterpret_cast<TOKEN_ELEVATION*>(elevation.data())->TokenIsElevated;
  EXPECT_EQ(IsPrivileged(), IsSystemAccount() || (elevated && member));
  std::wstring sid;
  ASSERT_FALSE(CurrentUserSid(sid));
  EXPECT_EQ(IsSystemAccount(), sid == L"S-1-5-18");
}

// Sets the file's access list (Wine keeps what others may do of it).
void SetAccessList(const fs::path& file, const std::wstring& sddl) {
  LocalMemory descriptor;
  // A failed ASSERT leaves this helper but not the test that called it, which then runs on with
  // the old access list.
  ASSERT_FALSE(DescriptorFromSddl(sddl, descriptor));
  // Will point into the descriptor's memory, so the descriptor must outlive the call that applies
  // it.
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted));
  // The protected flag keeps entries of the parent directory from being inherited, so the file has
  // exactly the list given. The function returns its error code instead of setting the last error.
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
}

std::string Text(const fs::path& path) { return ToUtf8(path.native()); }

TEST(TrustTest, AFileAndTheDirectoriesHoldingItAreJudgedUpToTheBase) {
  Testing::TempDir temp;
  const fs::path dir = temp.path() / "app";
  fs::create_directories(dir);
  const fs::path file = dir / "App.ini";
  Testing::WriteFile(file, "[a]\nb=c\n");
  EXPECT_TRUE(CheckTrusted(Text(file)).Ok()) << CheckTrusted(Text(file)).Message();

  // Replaces the access list alone; the owner stays as it was.
  SetAccessList(file, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)");
  EXPECT_EQ(CheckTrusted(Text(file)).Message(), Text(file) + " is writable by S-1-1-0");
  SetAccessList(file, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)");
  EXPECT_TRUE(CheckTrusted(Text(file)).Ok()) << CheckTrusted(Text(file)).Message();

  // A directory on the way counts; the base and what lies above do not.
  SetAccessList(temp.path(), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)");
  EXPECT_EQ(CheckTrusted(Text(file)).Message(), Text(temp.path()) + " is writable by S-1-1-0");
  // The same writable directory is accepted once it is named as the base.
  EXPECT_TRUE(CheckTrusted(Text(file), Text(temp.path())).Ok());
  // The base must match in other letter case and with a trailing backslash.
  std::string upper = Text(temp.path());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(CheckTrusted(Text(file), upper + "\\").Ok()) << "names differ in case only";
  // A base that does not hold the file is refused rather than ignored.
  EXPECT_FALSE(CheckTrusted(Text(file), "C:\\nowhere").Ok());
  // Takes Everyone out again, so that the checks below fail for their own reasons; OW leaves the
  // owner in full control.
  SetAccessList(temp.path(), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)");

  const Status missing = CheckTrusted(Text(dir / "None.ini"));
  EXPECT_EQ(missing.Code(), std::errc::no_such_file_or_directory);
  // Compares the start alone, since the system's own error text follows the colon.
  EXPECT_EQ(missing.Message().rfind(Text(dir / "None.ini") + " cannot be examined: ", 0), 0u)
      << missing.Message();
  EXPECT_EQ(CheckTrusted("bad\xC0\xAF").Code(), std::errc::illegal_byte_sequence);
}

TEST(TrustTest, AJunctionOnTheWayIsNotTrusted) {
  Testing::TempDir temp;
  const fs::path target = temp.path() / "target";
  fs::create_directories(target);
  Testing::WriteFile(target / "App.ini", "");
  const fs::path link = temp.path() / "link";
  // Making a symbolic link can need a privilege the test user lacks, hence a skip and not a
  // failure.
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "symbolic links cannot be made here: " << LastWin32Error().message();
  }
  // Reads the attributes of the link itself, not of its target.
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GTEST_SKIP() << "the system does not show the link as one";
  }
  // The file behind the link is an ordinary one; the refusal names the link on the way to it.
  EXPECT_EQ(CheckTrusted(Text(link / "App.ini")).Message(),
            Text(link) + " is a symbolic link or junction");
}

TEST(TrustTest, ProtectedDirectoriesAreMadeTrusted) {
  Testing::TempDir temp;
  const fs::path made = temp.path() / "a" / "b";
  // The parent "a" does not exist yet either and has to be made on the way.
  const Status status = CreateProtectedDirectories(Text(made));
  ASSERT_TRUE(status.Ok()) << status.Message();
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_TRUE(CheckTrusted(Text(made)).Ok()) << CheckTrusted(Text(made)).Message();
  // Asking again for directories that exist already succeeds.
  EXPECT_TRUE(CreateProtectedDirectories(Text(made)).Ok());

  Testing::WriteFile(temp.path() / "file", "");
  // A file stands where a parent directory would have to be.
  EXPECT_FALSE(CreateProtectedDirectories(Text(temp.path() / "file" / "d")).Ok());
}

}  // namespace
}  // namespace Tessel::Sys
