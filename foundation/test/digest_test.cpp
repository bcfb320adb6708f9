/*
 * Checks MD5 digests against known values and against each other, with input given as a string,
 * through updates or from a stream.
 */
#include "tessel/foundation/digest.h"

#include <gtest/gtest.h>

#include <sstream>

namespace Tessel {
namespace {

TEST(Md5Digest, KnownVectors) {
  EXPECT_EQ(Md5Digest("").HexDigest(false), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Digest("abc").HexDigest(false), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Digest("abc").HexDigest(true), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(Md5Digest("00:00:00:00:00:00abc").DigestSize(), 16u);
}

TEST(Md5Digest, DigestIsStableUntilReset) {
  Md5Digest d("abc");
  // Reading the digest must not disturb it, so a second call gives the same bytes.
  auto first = d.Digest();
  EXPECT_EQ(d.Digest(), first);
  d.Reset();
  d.Update(std::string("abc"));
  EXPECT_EQ(d.Digest(), first);
}

TEST(Md5Digest, StreamInputInBlocks) {
  // 5000 bytes are 78 full 64-byte MD5 blocks and 8 bytes over, so the input ends in a partial
  // block.
  std::string big(5000, 'q');
  std::istringstream in(big);
  Md5Digest fromStream;
  fromStream.Update(in);
  EXPECT_EQ(fromStream.HexDigest(false), Md5Digest(big).HexDigest(false));
}

}  // namespace
}  // namespace Tessel
