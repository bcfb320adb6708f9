#include "tessel/platform/update_feed.h"

#include <json/json.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace UpdateFeed {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The numbers of a version without their leading zeros.
std::vector<std::string> Numbers(const std::string& version) {
  std::vector<std::string> numbers;
  size_t start = 0;
  for (;;) {
    size_t dot = version.find('.', start);
    std::string number = version.substr(start, dot == std::string::npos ? dot : dot - start);
    number.erase(0, std::min(number.find_first_not_of('0'), number.size()));
    numbers.push_back(number);
    if (dot == std::string::npos) return numbers;
    start = dot + 1;
  }
}

// Equal-length digit strings compare as text; a longer one is larger.
int CompareNumbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool IsSha256Hex(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool ParseEntry(const Json::Value& value, const std::string& where, Entry& entry,
                std::string& error) {
  if (!value.isObject()) {
    error = where + " is not an object";
    return false;
  }
  auto text = [&](const char* name, std::string& out, bool required) {
    const Json::Value& member = value[name];
    if (member.isNull() && !required) return true;
    if (!member.isString()) {
      error = where + "." + name + (member.isNull() ? " is missing" : " is not a string");
      return false;
    }
    out = member.asString();
    return true;
  };
  if (!text("version", entry.version, true) || !text("package", entry.package, true) ||
      !text("sha256", entry.sha256, true) || !text("desc", entry.desc, false)) {
    return false;
  }
  const Json::Value& delta = value["delta"];
  if (!delta.isNull() && !delta.isBool()) {
    error = where + ".delta is not true or false";
    return false;
  }
  entry.delta = delta.isBool() && delta.asBool();
  const Json::Value& size = value["size"];
  if (!size.isNull()) {
    if (!size.isIntegral() || !size.isUInt64()) {
      error = where + ".size is not a number of bytes";
      return false;
    }
    entry.size = size.asUInt64();
  }
  if (!IsVersion(entry.version)) {
    error = where + ".version \"" + entry.version + "\" is not a dotted number";
  } else if (!IsPlainName(entry.package)) {
    error = where + ".package \"" + entry.package + "\" is not a plain file name";
  } else if (!IsSha256Hex(entry.sha256)) {
    error = where + ".sha256 is not 64 hexadecimal digits";
  } else {
    std::transform(entry.sha256.begin(), entry.sha256.end(), entry.sha256.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c); });
    return true;
  }
  return false;
}

Json::Value EntryJson(const Entry& entry) {
  Json::Value value(Json::objectValue);
  value["version"] = entry.version;
  value["package"] = entry.package;
  value["sha256"] = entry.sha256;
  value["delta"] = entry.delta;
  value["desc"] = entry.desc;
  if (entry.size) value["size"] = Json::UInt64(*entry.size);
  return value;
}

std::string Base64Of(const unsigned char* bytes, size_t size) {
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

std::string RawPublicKey(EVP_PKEY* key) {
  unsigned char raw[kPublicKeySize];
  size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != kPublicKeySize) return {};
  return std::string(reinterpret_cast<char*>(raw), size);
}

// Never asks for a passphrase: an encrypted key simply fails to load.
int NoPassphrase(char*, int, int, void*) { return 0; }

Pkey LoadPrivateKey(const std::string& pem, std::string& error) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    error = "not an unencrypted Ed25519 private key in PEM form";
    return nullptr;
  }
  return key;
}

}  // namespace

bool IsVersion(const std::string& text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' ? text[i + 1] == '.' : !IsDigit(text[i])) return false;
  }
  return true;
}

int CompareVersions(const std::string& a, const std::string& b) {
  std::vector<std::string> x = Numbers(a);
  std::vector<std::string> y = Numbers(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    int order = CompareNumbers(i < x.size() ? x[i] : "", i < y.size() ? y[i] : "");
    if (order != 0) return order;
  }
  return 0;
}

bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
           c == '-' || c == '+';
  });
}

bool ParseManifest(const std::string& text, Manifest& manifest, std::string& error) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string why;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &why)) {
    error = "not JSON: " + why;
    return false;
  }
  if (!root.isObject()) {
    error = "not a JSON object";
    return false;
  }
  Manifest result;
  if (root.isMember("application")) {
    Entry entry;
    if (!ParseEntry(root["application"], "application", entry, error)) return false;
    result.application = entry;
  }
  if (root.isMember("resources")) {
    const Json::Value& resources = root["resources"];
    if (!resources.isObject()) {
      error = "resources is not an object";
      return false;
    }
    for (const std::string& tag : resources.getMemberNames()) {
      Entry entry;
      if (!ParseEntry(resources[tag], "resources." + tag, entry, error)) return false;
      result.resources.emplace(tag, entry);
    }
  }
  manifest = std::move(result);
  return true;
}

std::string WriteManifest(const Manifest& manifest) {
  Json::Value root(Json::objectValue);
  if (manifest.application) root["application"] = EntryJson(*manifest.application);
  if (!manifest.resources.empty()) {
    Json::Value& resources = root["resources"] = Json::Value(Json::objectValue);
    for (const auto& [tag, entry] : manifest.resources) resources[tag] = EntryJson(entry);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, root) + "\n";
}

struct Sha256::State {
  MdCtx ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t size) {
  EVP_DigestUpdate(state_->ctx.get(), data, size);
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string Sha256Hex(const std::string& bytes) {
  Sha256 digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.HexDigest();
}

bool Sha256File(const std::string& path, std::string& hex, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  Sha256 digest;
  std::vector<char> buffer(1 << 16);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    digest.Update(buffer.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  hex = digest.HexDigest();
  return true;
}

std::string DecodePublicKey(const std::string& base64) {
  // 32 bytes are 43 characters and one '=' of padding.
  std::string text = base64;
  text.erase(0, std::min(text.find_first_not_of(" \t\r\n"), text.size()));
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') return {};
  unsigned char raw[33];
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33) {
    return {};
  }
  std::string key(reinterpret_cast<char*>(raw), kPublicKeySize);
  // Only the canonical text of a key is accepted.
  return EncodeBase64(key) == text ? key : std::string();
}

std::string EncodeBase64(const std::string& bytes) {
  return Base64Of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool VerifySignature(const std::string& publicKey, const std::string& message,
                     const std::string& signature) {
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(publicKey.data()),
                                       publicKey.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

bool GenerateKey(std::string& privatePem, std::string& publicBase64, std::string& error) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Bio bio(BIO_new(BIO_s_mem()));
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    error = "cannot generate an Ed25519 key";
    return false;
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  privatePem.assign(data, static_cast<size_t>(size));
  publicBase64 = EncodeBase64(RawPublicKey(key.get()));
  return true;
}

bool PublicKeyOf(const std::string& privatePem, std::string& publicBase64, std::string& error) {
  Pkey key = LoadPrivateKey(privatePem, error);
  if (!key) return false;
  publicBase64 = EncodeBase64(RawPublicKey(key.get()));
  return true;
}

bool Sign(const std::string& privatePem, const std::string& message, std::string& signature,
          std::string& error) {
  Pkey key = LoadPrivateKey(privatePem, error);
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  unsigned char raw[kSignatureSize];
  size_t size = sizeof raw;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), raw, &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    error = "signing failed";
    return false;
  }
  signature.assign(reinterpret_cast<char*>(raw), size);
  return true;
}

}  // namespace UpdateFeed
