// Message digests.
//
// Threading: one thread at a time per digest object; objects are
// independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace Tessel {

class BaseDigestImpl;

class BaseDigest {
 public:
  virtual ~BaseDigest();
  // The raw digest; finalises on the first call and returns the same bytes
  // until Reset.
  virtual const std::vector<uint8_t>& Digest();
  virtual void Reset();
  // Feeds the stream in blocks of 1024 bytes until it fails or ends.
  virtual void Update(std::istream& in);
  virtual void Update(const std::string& data);
  virtual void Update(const char* data, size_t length);
  virtual std::string HexDigest(bool uppercase);
  virtual size_t DigestSize() const;
  virtual void Update(const uint8_t* data, size_t length);

 protected:
  explicit BaseDigest(std::unique_ptr<BaseDigestImpl> impl);

 private:
  std::unique_ptr<BaseDigestImpl> impl_;
};

class Md5Digest : public BaseDigest {
 public:
  Md5Digest();
  explicit Md5Digest(const std::string& data);
};

}  // namespace Tessel
