// RegistryKey on the real registry: every test works below a key of its
// own under HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE, removed afterwards.
#include "tessel/foundation/system/registry_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessel/foundation/exception.h"
#include "tessel/foundation/system/system_info.h"
#include "tessel/testing/helpers.h"

namespace Tessel {
namespace {

using Testing::MessageOf;

class RegistryTest : public ::testing::Test {
 protected:
  // Both roots are cleared after each test, though a test may have used only one. DeleteKey throws
  // for a key that does not exist, so the catch sits inside the loop and the second root still
  // gets its turn.
  void TearDown() override {
    for (RegistryRoot root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      try {
        RegistryKey(root, base_, false).DeleteKey();
      } catch (const FrameworkException&) {
        // nothing was made there
      }
    }
  }
  std::string Path(const std::string& below) const { return base_ + "\\" + below; }

  // The process id keeps test processes running at once apart. Tests in one process share this
  // path, and two of them list or fill "P", so each relies on the TearDown before it.
  const std::string base_ = "SOFTWARE\\TesselTest\\" + std::to_string(CurrentProcessId());
};

TEST_F(RegistryTest, WriteableKeyIsCreatedOnFirstUseAndReadBack) {
  {
    RegistryKey key(HKEY_LOCAL_MACHINE, Path("App"), false);
    // The second character takes four bytes in UTF-8 and a surrogate pair in UTF-16, so reading it
    // back checks the conversion both ways.
    key.SetString("Name", "固件 \xF0\x9F\x98\x80");
    key.SetInt("Port", 8080);
    key.SetString("Empty", "");
  }
  RegistryKey reader(HKEY_LOCAL_MACHINE, Path("APP"), true);  // names ignore case
  EXPECT_EQ(reader.GetString("name"), "固件 \xF0\x9F\x98\x80");
  EXPECT_EQ(reader.GetInt("Port"), 8080u);
  EXPECT_EQ(reader.GetString("Empty"), "");
  EXPECT_TRUE(reader.Exists("Port"));
  EXPECT_FALSE(reader.Exists("Missing"));
  // The same path under the other root is another key. Exists answers false for a missing key
  // instead of raising.
  EXPECT_FALSE(RegistryKey(HKEY_CURRENT_USER, Path("App"), true).Exists("Port"));
}

TEST_F(RegistryTest, MissingKeysAndValuesRaiseWithTheirNames) {
  RegistryKey missing(HKEY_LOCAL_MACHINE, Path("Missing"), true);
  EXPECT_FALSE(missing.Exists("x"));
  // With the key itself missing, the message names only the key; the errors below name the value
  // too.
  EXPECT_EQ(MessageOf<NotFoundException>([&] { missing.GetString("x"); }),
            "Cannot open registry key: HKEY_LOCAL_MACHINE\\" + Path("Missing"));
  RegistryKey key(HKEY_LOCAL_MACHINE, Path("X"), false);
  key.SetString("Text", "t");
  // A value of another type counts as not found: GetInt does not convert text.
  EXPECT_EQ(MessageOf<NotFoundException>([&] { key.GetInt("Text"); }),
            "HKEY_LOCAL_MACHINE\\" + Path("X") + "\\Text");
  EXPECT_EQ(MessageOf<NotFoundException>([&] { key.GetString("Nope"); }),
            "HKEY_LOCAL_MACHINE\\" + Path("X") + "\\Nope");
  EXPECT_THROW(key.SetString("Bad", "\xFF"), SystemException);
}

TEST_F(RegistryTest, SubKeysValuesAndRemoval) {
  // SetInt is what makes each key, as the constructor alone creates nothing. "P\Alpha\deep" makes
  // two levels, of which SubKeys of P lists only Alpha.
  for (const char* below : {"P\\beta", "P\\Alpha\\deep", "P\\gamma"}) {
    RegistryKey(HKEY_CURRENT_USER, Path(below), false).SetInt("v", 1);
  }
  // The entry already there must survive, because SubKeys appends to the vector. That is why keys
  // is cleared before it is used again below.
  std::vector<std::string> keys{"existing"};
  // A backslash before or after the path makes no difference.
  RegistryKey(HKEY_CURRENT_USER, "\\" + Path("P") + "\\", true).SubKeys(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"existing", "Alpha", "beta", "gamma"}));

  RegistryKey key(HKEY_CURRENT_USER, Path("T"), false);
  key.SetString("b", "text");
  key.SetInt("A", 0x01020304);
  std::vector<std::string> names;
  key.ValueNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(key.GetType("a"), kRegDword);
  // A DWORD is stored with its lowest byte first, so 0x01020304 reads as 04 03 02 01.
  EXPECT_EQ(key.GetBinary("A"), std::string("\x04\x03\x02\x01", 4));
  // Text is stored as UTF-16 with its terminator: four characters and the zero make 5 * 2 = 10
  // bytes. The length is given because the literal contains zeros.
  EXPECT_EQ(key.GetBinary("b"), std::string("t\0e\0x\0t\0\0\0", 10));
  key.DeleteValue("B");
  EXPECT_FALSE(key.Exists("b"));
  EXPECT_THROW(key.DeleteValue("b"), NotFoundException);

  // Alpha still holds "deep", so this also shows that DeleteKey removes a key with everything
  // below it.
  RegistryKey(HKEY_CURRENT_USER, Path("P\\alpha"), false).DeleteKey();
  keys.clear();
  RegistryKey(HKEY_CURRENT_USER, Path("P"), true).SubKeys(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"beta", "gamma"}));
  // Opening for writing does not make the key, so DeleteKey finds nothing and raises.
  EXPECT_THROW(RegistryKey(HKEY_CURRENT_USER, Path("Gone"), false).DeleteKey(), NotFoundException);
}

// Windows refuses a persistent key below a volatile one. Had P become volatile along with V,
// writing to P\Kept would fail.
TEST_F(RegistryTest, AVolatileKeyIsCreatedLikeAnyOtherAndOnlyItIsVolatile) {
  RegistryKey(HKEY_CURRENT_USER, Path("P\\V"), false, false, false).SetInt("v", 7);
  EXPECT_EQ(RegistryKey(HKEY_CURRENT_USER, Path("P\\V"), true).GetInt("v"), 7u);
  // Its missing ancestors were made persistent, so persistent keys fit beside it.
  RegistryKey(HKEY_CURRENT_USER, Path("P\\Kept"), false).SetInt("k", 1);
  EXPECT_EQ(RegistryKey(HKEY_CURRENT_USER, Path("P\\Kept"), true).GetInt("k"), 1u);
}

TEST_F(RegistryTest, NamesBeyondWindowsLimitsAreRefused) {
  // The constructor accepts the long name; the refusal comes with the first write.
  RegistryKey longName(HKEY_CURRENT_USER, Path(std::string(256, 'k')), false);
  EXPECT_THAT(MessageOf<InvalidArgumentException>([&] { longName.SetInt("v", 1); }),
              ::testing::HasSubstr("has 256 characters; at most 255 are allowed"));
  RegistryKey key(HKEY_CURRENT_USER, Path("X"), false);
  // Value names have a limit of their own, 16383 characters, and this one is a single character
  // over it.
  EXPECT_THAT(MessageOf<InvalidArgumentException>([&] { key.SetInt(std::string(16384, 'v'), 1); }),
              ::testing::HasSubstr("has 16384 characters"));
  key.SetInt(std::string(255, 'v'), 1);
  EXPECT_EQ(key.GetInt(std::string(255, 'v')), 1u);
}

// Windows' names are UTF-16: a name that is not UTF-8 cannot be one, and is
// never turned into another (the empty name is the key's default value).
TEST_F(RegistryTest, NamesThatAreNotUtf8AreRefusedNotTakenForTheDefaultValue) {
  RegistryKey key(HKEY_CURRENT_USER, Path("U"), false);
  key.SetString("", "default");
  EXPECT_THROW(key.SetString("\xFF", "x"), InvalidArgumentException);
  // Exists answers false for an impossible name, while writing and deleting raise. The default
  // value is set beforehand, so a name wrongly turned into the empty one would be found here.
  EXPECT_FALSE(key.Exists("\xFF"));
  EXPECT_THROW(key.DeleteValue("\xC0\xAF"), InvalidArgumentException);
  EXPECT_EQ(key.GetString(""), "default");
  RegistryKey badPath(HKEY_CURRENT_USER, Path("\xFF"), false);
  EXPECT_THROW(badPath.SetInt("v", 1), InvalidArgumentException);
  EXPECT_FALSE(badPath.Exists("v"));
}

TEST(RegistryErrorTest, AStoreCodeTellsTheSystemsTextAndItsPortableMeaning) {
  EXPECT_EQ(RegistryError(5), std::errc::permission_denied);  // ERROR_ACCESS_DENIED
  EXPECT_THAT(RegistryError(5).message(), ::testing::EndsWith(" (5)"));
  // Code 0 is success, so the error converts to false.
  EXPECT_FALSE(RegistryError(0));
}

}  // namespace
}  // namespace Tessel
