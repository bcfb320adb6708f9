// Computes message digests by feeding data to a Crypto++ hash engine and caching the result. Data
// goes in through Update; the first Digest or HexDigest call finishes the hash, and Reset must
// come before a new message. The macro has to precede md5.h, which refuses to compile without it.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "tessel/foundation/digest.h"

#include <cryptopp/md5.h>

#include <algorithm>

namespace Tessel {

class BaseDigestImpl {
 public:
  explicit BaseDigestImpl(std::shared_ptr<CryptoPP::HashTransformation> hash)
      : engine(std::move(hash)), digest(engine->DigestSize()) {}
  virtual ~BaseDigestImpl() = default;

  // Must stay declared before digest, whose size is read from it during construction.
  std::shared_ptr<CryptoPP::HashTransformation> engine;
  std::vector<uint8_t> digest;
  bool finalised = false;
};

class Md5DigestImpl : public BaseDigestImpl {
 public:
  Md5DigestImpl() : BaseDigestImpl(std::make_shared<CryptoPP::Weak::MD5>()) {}
};

BaseDigest::BaseDigest(std::unique_ptr<BaseDigestImpl> impl) : impl_(std::move(impl)) {}
BaseDigest::~BaseDigest() = default;

const std::vector<uint8_t>& BaseDigest::Digest() {
  // Final also restarts the engine, so a second call would replace the result with the digest of
  // an empty message.
  if (!impl_->finalised) {
    impl_->engine->Final(impl_->digest.data());
    impl_->finalised = true;
  }
  return impl_->digest;
}

void BaseDigest::Reset() {
  impl_->finalised = false;
  std::fill(impl_->digest.begin(), impl_->digest.end(), 0);
  impl_->engine->Restart();
}

void BaseDigest::Update(std::istream& in) {
  char block[1024];
  while (in) {
    in.read(block, sizeof(block));
    std::streamsize n = in.gcount();
    // A short last block sets the stream's fail state but still counts: 1500 bytes arrive as 1024
    // and 476.
    if (n <= 0) break;
    Update(block, static_cast<size_t>(n));
  }
}

void BaseDigest::Update(const std::string& data) { Update(data.data(), data.size()); }

void BaseDigest::Update(const char* data, size_t length) {
  Update(reinterpret_cast<const uint8_t*>(data), length);
}

void BaseDigest::Update(const uint8_t* data, size_t length) { impl_->engine->Update(data, length); }

std::string BaseDigest::HexDigest(bool uppercase) {
  const char* digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (uint8_t byte : Digest()) {
    // High half first, so 0x3F gives "3f".
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

size_t BaseDigest::DigestSize() const { return impl_->digest.size(); }

Md5Digest::Md5Digest() : BaseDigest(std::make_unique<Md5DigestImpl>()) {}

Md5Digest::Md5Digest(const std::string& data) : Md5Digest() { Update(data); }

}  // namespace Tessel
