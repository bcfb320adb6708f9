// The feed's format: versions, names, manifests, digests and signatures.
#include "tessel/platform/update_feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace UpdateFeed {
namespace {

using ::testing::HasSubstr;

TEST(UpdateFeed, VersionsCompareNumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    // The expected result exactly, not just its sign: 1 when a is newer, 0 when equal, -1 when
    // older. "1.10" beats "1.9" because 10 > 9, though as text it would sort first. Missing parts
    // count as zero and leading zeros are ignored. The 20-digit pair is beyond 64 bits, so a
    // comparison through uint64_t would fail here.
    int order;
  } cases[] = {{"1.10", "1.9", 1},     {"1.2", "1.2.0", 0},
               {"1.2.0.1", "1.2", 1},  {"2", "10", -1},
               {"007.1", "7.01", 0},   {"0", "0.0.0", 0},
               {"1.0.0", "1.0.1", -1}, {"99999999999999999999", "99999999999999999998", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.order);
    // Swapping the arguments must negate the result, so each row tests both directions.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.order);
  }
  for (const char* good : {"1", "1.2.3", "2023.10.0.7"}) EXPECT_TRUE(IsVersion(good)) << good;
  for (const char* bad : {"", "1.", ".1", "1..2", "1.2a", "v1", "1,2", "-1"})
    EXPECT_FALSE(IsVersion(bad)) << bad;
}

TEST(UpdateFeed, PlainNamesAreOnePathComponent) {
  for (const char* good : {"fw-2.0.tar.gz", "ssdupdate", "a+b_c", ".hidden"})
    EXPECT_TRUE(IsPlainName(good)) << good;
  // The percent sign is refused too, so an encoded slash such as "a%2f" does not pass as a plain
  // name.
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a b", "a%2f", "a\\b"})
    EXPECT_FALSE(IsPlainName(bad)) << bad;
  // Each character here is allowed; the length alone makes the name fail.
  EXPECT_FALSE(IsPlainName(std::string(256, 'a')));
}

TEST(UpdateFeed, ManifestsRoundTripAndBadOnesSayWhere) {
  Manifest manifest;
  // The last field, size, is left out here and stays empty, while "fw" below sets it, so one round
  // trip covers both forms.
  manifest.application = Entry{"1.2", "app.tar", std::string(64, 'a'), false, "new"};
  manifest.resources["fw"] = Entry{"2.0", "fw.tar.gz", std::string(64, 'b'), true, "", 12345};
  std::string text = WriteManifest(manifest);
  Manifest back;
  Tessel::Sys::Status parsed = ParseManifest(text, back);
  ASSERT_TRUE(parsed.Ok()) << parsed.Message();
  ASSERT_TRUE(back.application);
  EXPECT_EQ(back.application->desc, "new");
  EXPECT_FALSE(back.application->size) << "older manifests give none";
  EXPECT_TRUE(back.resources.at("fw").delta);
  EXPECT_EQ(back.resources.at("fw").size, std::optional<uint64_t>(12345));
  // Writing the parsed manifest again must give the same bytes, which matters as signatures are
  // made over bytes.
  EXPECT_EQ(WriteManifest(back), text);

  // "delta" and "desc" may be left out; digests are kept in lowercase.
  std::string sha = std::string(63, 'A') + "F";
  ASSERT_TRUE(ParseManifest(R"({"resources": {"fw": {"version": "1", "package": "p", "sha256": ")" +
                                sha + "\"}}}",
                            back)
                  .Ok());
  // `back` still held an application from the first parse; a successful parse replaces the old
  // contents and does not merge into them.
  EXPECT_FALSE(back.application);
  EXPECT_EQ(back.resources.at("fw").sha256, std::string(63, 'a') + "f");

  struct Case {
    std::string text;
    const char* error;
  };
  // Each case breaks one thing, and the error must name the place by its dotted path, such as
  // resources.fw.package. The digest is valid wherever another field is at fault, so it cannot be
  // the cause of the refusal.
  std::vector<Case> cases = {
      {"{", "not JSON"},
      {"[]", "not a JSON object"},
      {R"({"resources": []})", "resources is not an object"},
      {R"({"application": {"package": "p", "sha256": ")" + sha + "\"}}",
       "application.version is missing"},
      {R"({"application": {"version": "1.x", "package": "p", "sha256": ")" + sha + "\"}}",
       "application.version \"1.x\" is not a dotted number"},
      {R"({"resources": {"fw": {"version": "1", "package": "../p", "sha256": ")" + sha + "\"}}}",
       "resources.fw.package \"../p\" is not a plain file name"},
      {R"({"application": {"version": "1", "package": "p", "sha256": "abc"}})",
       "application.sha256 is not 64 hexadecimal digits"},
      {R"({"application": {"version": "1", "package": "p", "sha256": ")" + sha +
           R"(", "delta": "yes"}})",
       "application.delta is not true or false"},
  };
  std::vector<Case> sizes;
  // A negative number, a fraction, a string, and 2^64, which is one more than a uint64_t can hold.
  for (const char* size : {"-1", "1.5", "\"12\"", "18446744073709551616"}) {
    sizes.push_back({R"({"application": {"version": "1", "package": "p", "sha256": ")" + sha +
                         R"(", "size": )" + size + "}}",
                     "application.size is not a number of bytes"});
  }
  cases.insert(cases.end(), sizes.begin(), sizes.end());
  for (const Case& c : cases) {
    const Tessel::Sys::Status status = ParseManifest(c.text, back);
    EXPECT_EQ(status.Code(), std::errc::invalid_argument) << c.text;
    EXPECT_THAT(status.Message(), HasSubstr(c.error));
  }
}

TEST(UpdateFeed, DigestsAndSignatures) {
  // A fixed expected value catches a mistake that the one-shot and the piecewise digest might
  // share, which comparing them with each other would not.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  pieces.Update("a", 1);
  // How the input is split between updates must not change the digest.
  pieces.Update("bc", 2);
  EXPECT_EQ(pieces.HexDigest(), Sha256Hex("abc"));

  std::string pem, publicText;
  ASSERT_TRUE(GenerateKey(pem, publicText).Ok());
  std::string again;
  ASSERT_TRUE(PublicKeyOf(pem, again).Ok());
  EXPECT_EQ(again, publicText);
  // Whitespace around the key text is accepted, so a key read with its line end still decodes.
  std::string key = DecodePublicKey(" " + publicText + "\n");
  ASSERT_EQ(key.size(), kPublicKeySize);

  std::string signature;
  ASSERT_TRUE(Sign(pem, "manifest bytes", signature).Ok());
  EXPECT_EQ(signature.size(), kSignatureSize);
  EXPECT_TRUE(VerifySignature(key, "manifest bytes", signature));
  // One added trailing space is enough to void the signature: the message is compared byte for
  // byte, without trimming.
  EXPECT_FALSE(VerifySignature(key, "manifest bytes ", signature));
  std::string flipped = signature;
  // Flips a single bit and keeps the length, so the refusal comes from the signature check and not
  // from a size check; the case with the first byte cut off covers the size.
  flipped[5] ^= 1;
  EXPECT_FALSE(VerifySignature(key, "manifest bytes", flipped));
  EXPECT_FALSE(VerifySignature(key, "manifest bytes", signature.substr(1)));

  // Covers empty text, a short key, extra text after a whole key, and a character outside the
  // alphabet. DecodePublicKey has no status to return: an empty result is the failure, which
  // callers must check for.
  for (const std::string& bad : {std::string(), std::string("c2hvcnQ="), publicText + "AAAA",
                                 publicText.substr(0, 43) + "!"})
    EXPECT_EQ(DecodePublicKey(bad), "") << bad;
  const Tessel::Sys::Status notAKey = Sign("not a key", "x", signature);
  EXPECT_EQ(notAKey.Code(), std::errc::invalid_argument);
  EXPECT_THAT(notAKey.Message(), HasSubstr("Ed25519"));
}

}  // namespace
}  // namespace UpdateFeed
