/*
 * Turns manifest JSON into entries and back, orders dotted versions, and does the SHA-256 and
 * Ed25519 work that goes with them, using jsoncpp and OpenSSL. The functions keep no shared state
 * and report failure through a Status, an empty string or false. Parsing checks only the form of a
 * manifest: verifying its signature and comparing a package's digest are separate calls, left to
 * the caller. Keys travel as PEM or base64 text, while messages and signatures are raw bytes held
 * in strings.
 */
#include "tessel/platform/update_feed.h"

#include <json/json.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace UpdateFeed {
namespace {

using Tessel::Sys::Status;

// These deleters let the early returns below release OpenSSL objects without any cleanup code of
// their own.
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

// A plain range test, unlike isdigit, ignores the locale and is defined for negative char values.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The numbers of a version without their leading zeros.
std::vector<std::string> Numbers(const std::string& version) {
  std::vector<std::string> numbers;
  size_t start = 0;
  for (;;) {
    size_t dot = version.find('.', start);
    std::string number = version.substr(start, dot == std::string::npos ? dot : dot - start);
    // A number made only of zeros becomes empty, since npos is clamped to its size: "1.0.07" gives
    // "1", "" and "7".
    number.erase(0, std::min(number.find_first_not_of('0'), number.size()));
    numbers.push_back(number);
    if (dot == std::string::npos) return numbers;
    start = dot + 1;
  }
}

// Equal-length digit strings compare as text; a longer one is larger.
int CompareNumbers(const std::string& a, const std::string& b) {
  // Length may decide only because Numbers has stripped the zeros: "9" is below "10" by size
  // alone. Nothing is converted to an integer, so numbers of any length compare without overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool IsSha256Hex(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// What a manifest that is not one reads as.
Status NotAManifest(std::string why) {
  return Status::Failed(std::errc::invalid_argument, std::move(why));
}

// Fills `entry` as it goes, so a failure can leave it half written; ParseManifest therefore passes
// a fresh one and drops it on error. `where` is the path that starts each message, such as
// "resources.x".
Status ParseEntry(const Json::Value& value, const std::string& where, Entry& entry) {
  if (!value.isObject()) return NotAManifest(where + " is not an object");
  auto text = [&](const char* name, std::string& out, bool required) -> Status {
    // Looking up an absent name in a const jsoncpp object yields a null value, so a missing member
    // and an explicit null are treated alike.
    const Json::Value& member = value[name];
    if (member.isNull() && !required) return {};
    if (!member.isString()) {
      return NotAManifest(where + "." + name +
                          (member.isNull() ? " is missing" : " is not a string"));
    }
    out = member.asString();
    return {};
  };
  // All four reads run, in this order, before the loop starts; the first failure in the list is
  // the one reported.
  for (Status status : {text("version", entry.version, true), text("package", entry.package, true),
                        text("sha256", entry.sha256, true), text("desc", entry.desc, false)}) {
    if (!status.Ok()) return status;
  }
  const Json::Value& delta = value["delta"];
  if (!delta.isNull() && !delta.isBool())
    return NotAManifest(where + ".delta is not true or false");
  entry.delta = delta.isBool() && delta.asBool();
  const Json::Value& size = value["size"];
  if (!size.isNull()) {
    // Numbers are judged by value, not by spelling: 1e3 passes as 1000, while -1, 1.5 and anything
    // beyond 64 bits are refused.
    if (!size.isIntegral() || !size.isUInt64()) {
      return NotAManifest(where + ".size is not a number of bytes");
    }
    entry.size = size.asUInt64();
  }
  if (!IsVersion(entry.version)) {
    return NotAManifest(where + ".version \"" + entry.version + "\" is not a dotted number");
  }
  if (!IsPlainName(entry.package)) {
    return NotAManifest(where + ".package \"" + entry.package + "\" is not a plain file name");
  }
  if (!IsSha256Hex(entry.sha256)) {
    return NotAManifest(where + ".sha256 is not 64 hexadecimal digits");
  }
  // HexDigest writes lowercase, so folding A-F here lets the two be compared as plain strings. In
  // ASCII the cases are 32 apart: 'A' is 65, 'a' is 97.
  std::transform(entry.sha256.begin(), entry.sha256.end(), entry.sha256.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c); });
  return {};
}

Json::Value EntryJson(const Entry& entry) {
  Json::Value value(Json::objectValue);
  value["version"] = entry.version;
  value["package"] = entry.package;
  value["sha256"] = entry.sha256;
  value["delta"] = entry.delta;
  value["desc"] = entry.desc;
  // An unset size is left out rather than written as 0, so that parsing the text again also leaves
  // it unset.
  if (entry.size) value["size"] = Json::UInt64(*entry.size);
  return value;
}

std::string Base64Of(const unsigned char* bytes, size_t size) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends: 32 bytes need 4 * 11 + 1 = 45, and the resize below cuts that to 44.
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

// The BIO reads straight from `pem` without copying it, so the string must stay alive until the
// key is parsed.
Status LoadPrivateKey(const std::string& pem, Pkey& key) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  // The PEM reader loads keys of other algorithms too, hence the type test.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return Status::Failed(std::errc::invalid_argument,
                          "not an unencrypted Ed25519 private key in PEM form");
  }
  return {};
}

}  // namespace

bool IsVersion(const std::string& text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Reading text[i + 1] stays in range because a dot in last place was refused above. "1..2"
    // fails at its first dot.
    if (text[i] == '.' ? text[i + 1] == '.' : !IsDigit(text[i])) return false;
  }
  return true;
}

// A missing number reads as empty, just like a stripped zero, so "1.2" equals "1.2.0" although the
// texts differ, and "1.10" is above "1.9".
int CompareVersions(const std::string& a, const std::string& b) {
  std::vector<std::string> x = Numbers(a);
  std::vector<std::string> y = Numbers(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    int order = CompareNumbers(i < x.size() ? x[i] : "", i < y.size() ? y[i] : "");
    if (order != 0) return order;
  }
  return 0;
}

// With no slash, backslash or colon allowed, and "." and ".." excluded, a name that passes denotes
// a single entry within whatever directory it is joined to.
bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
           c == '-' || c == '+';
  });
}

// Everything is gathered in `result` and moved out only at the end, so on any failure the caller's
// manifest keeps its old content. Both parts are optional: "{}" parses to an empty manifest.
Status ParseManifest(const std::string& text, Manifest& manifest) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string why;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &why)) {
    return NotAManifest("not JSON: " + why);
  }
  // This must come before isMember, which jsoncpp allows only on objects and null.
  if (!root.isObject()) return NotAManifest("not a JSON object");
  Manifest result;
  if (root.isMember("application")) {
    Entry entry;
    if (Status status = ParseEntry(root["application"], "application", entry); !status.Ok()) {
      return status;
    }
    result.application = entry;
  }
  if (root.isMember("resources")) {
    const Json::Value& resources = root["resources"];
    if (!resources.isObject()) return NotAManifest("resources is not an object");
    for (const std::string& tag : resources.getMemberNames()) {
      Entry entry;
      if (Status status = ParseEntry(resources[tag], "resources." + tag, entry); !status.Ok()) {
        return status;
      }
      result.resources.emplace(tag, entry);
    }
  }
  manifest = std::move(result);
  return {};
}

std::string WriteManifest(const Manifest& manifest) {
  Json::Value root(Json::objectValue);
  if (manifest.application) root["application"] = EntryJson(*manifest.application);
  if (!manifest.resources.empty()) {
    // The reference points into `root`, so the loop fills the document itself, not a copy.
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

// Starts the digest, so Update may follow at once and any number of times; the bytes count as one
// stream however they are split.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr);
}

// Defined here because unique_ptr needs the complete State to destroy it.
Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t size) {
  EVP_DigestUpdate(state_->ctx.get(), data, size);
}

// Call once, after the last Update: finalizing ends the digest, and the context is not started
// again.
std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of a byte comes first, so 0xAF becomes "af".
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

Status Sha256File(const std::string& path, std::string& hex) {
  // The path is taken as UTF-8 on every platform, including those whose native narrow encoding
  // differs.
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in) return Status::Failed(std::errc::io_error, "cannot read " + path);
  Sha256 digest;
  std::vector<char> buffer(1 << 16);
  // The last, short read sets the stream's fail state but still delivers bytes, which gcount
  // reveals. A file of 70000 bytes is hashed as 65536 and then 4464; an empty one gives the digest
  // of no bytes.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    digest.Update(buffer.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also leaves the stream failed, so only bad() tells a read error apart. `hex`
  // is set only after this check.
  if (in.bad()) return Status::Failed(std::errc::io_error, "cannot read " + path);
  hex = digest.HexDigest();
  return {};
}

std::string DecodePublicKey(const std::string& base64) {
  // 32 bytes are 43 characters and one '=' of padding.
  std::string text = base64;
  text.erase(0, std::min(text.find_first_not_of(" \t\r\n"), text.size()));
  // On text that is empty by now, npos + 1 wraps to 0 and the erase does nothing.
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') return {};
  // EVP_DecodeBlock counts padding as a zero byte, so 44 characters give 33 bytes, of which the
  // last is dropped. The 43 real characters hold 258 bits for a 256-bit key; the two spare bits
  // would let several texts mean one key, which encoding it again rules out.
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

// Takes the key as the raw bytes DecodePublicKey returns, not as base64. A wrong size, an OpenSSL
// error and a mismatch all give false.
bool VerifySignature(const std::string& publicKey, const std::string& message,
                     const std::string& signature) {
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(publicKey.data()),
                                       publicKey.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; it also needs the whole
  // message in one call.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Compared with 1 because an error may come back as a negative number, which would count as
  // true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Status GenerateKey(std::string& privatePem, std::string& publicBase64) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the PEM unencrypted, the only form LoadPrivateKey accepts.
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Status::Failed(std::errc::not_supported, "cannot generate an Ed25519 key");
  }
  char* data = nullptr;
  // `data` points into memory the BIO owns, so it is copied before the BIO is freed on return.
  long size = BIO_get_mem_data(bio.get(), &data);
  privatePem.assign(data, static_cast<size_t>(size));
  publicBase64 = EncodeBase64(RawPublicKey(key.get()));
  return {};
}

Status PublicKeyOf(const std::string& privatePem, std::string& publicBase64) {
  Pkey key;
  if (Status status = LoadPrivateKey(privatePem, key); !status.Ok()) return status;
  publicBase64 = EncodeBase64(RawPublicKey(key.get()));
  return {};
}

Status Sign(const std::string& privatePem, const std::string& message, std::string& signature) {
  Pkey key;
  if (Status status = LoadPrivateKey(privatePem, key); !status.Ok()) return status;
  MdCtx ctx(EVP_MD_CTX_new());
  unsigned char raw[kSignatureSize];
  // Goes in as the room in `raw` and comes back as the length written.
  size_t size = sizeof raw;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), raw, &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return Status::Failed(std::errc::not_supported, "signing failed");
  }
  signature.assign(reinterpret_cast<char*>(raw), size);
  return {};
}

}  // namespace UpdateFeed
