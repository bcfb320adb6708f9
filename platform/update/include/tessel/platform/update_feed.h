// The update feed's format, shared by the update library that reads feeds and
// the publisher's tool that writes them:
//
//   <feed>/<app key>/manifest.json       {"application": ENTRY,
//                                         "resources": {"<tag>": ENTRY, ...}}
//   <feed>/<app key>/manifest.json.sig   Ed25519 signature of the manifest's
//                                        exact bytes (64 raw bytes)
//   <feed>/<app key>/<package>           the packages the entries name
//
// ENTRY = {"version": "1.2.3", "package": "file name", "sha256": "64 hex
// digits", "size": bytes, "delta": false, "desc": "text"}; "size", "delta"
// and "desc" may be left out. A reader stops a package download that passes
// its "size", or kUnsizedPackageLimit when the entry has none.
//
// Threading: every function may be called from any thread; a Sha256 belongs
// to one thread.
// Errors: what can fail returns a Status whose message says why (a manifest
// or key that is not one: std::errc::invalid_argument).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tessel/sys/status.h"

namespace UpdateFeed {

inline constexpr const char* kManifest = "manifest.json";
inline constexpr const char* kSignature = "manifest.json.sig";
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;
// The most a package of an entry without "size" may have: 256 MiB.
inline constexpr uint64_t kUnsizedPackageLimit = uint64_t{256} << 20;

// Dot-separated decimal numbers of any length: "1", "1.2.3", "2023.10.0.7".
bool IsVersion(const std::string& text);
// Compares two versions number by number; a missing number counts as 0, so
// "1.2" equals "1.2.0". Negative, zero or positive.
int CompareVersions(const std::string& a, const std::string& b);
// A name that is one path component and one URL segment as it stands:
// letters, digits, '.', '_', '-', '+', at most 255 bytes, neither "." nor "..".
bool IsPlainName(const std::string& name);

struct Entry {
  std::string version;
  std::string package;
  std::string sha256;  // lowercase hexadecimal
  bool delta = false;
  std::string desc;
  std::optional<uint64_t> size = std::nullopt;  // the package's bytes, when the entry says
};

struct Manifest {
  std::optional<Entry> application;
  std::map<std::string, Entry> resources;
};

// Fails when the text is not a manifest with valid entries.
Tessel::Sys::Status ParseManifest(const std::string& text, Manifest& manifest);
// The manifest as JSON text, members in a fixed order.
std::string WriteManifest(const Manifest& manifest);

// SHA-256 in lowercase hexadecimal, fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t size);
  // Ends the digest; the object is then spent.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string Sha256Hex(const std::string& bytes);
// The file's SHA-256; fails when it cannot be read.
Tessel::Sys::Status Sha256File(const std::string& path, std::string& hex);

// Ed25519 public keys travel as the base64 text of their 32 bytes. Empty
// when the text is not such a key.
std::string DecodePublicKey(const std::string& base64);
std::string EncodeBase64(const std::string& bytes);
// True when `signature` is a valid signature of `message` by the raw key.
bool VerifySignature(const std::string& publicKey, const std::string& message,
                     const std::string& signature);

// For publishers: a new key pair as a PEM (PKCS#8) private key and the
// base64 public key.
Tessel::Sys::Status GenerateKey(std::string& privatePem, std::string& publicBase64);
// The base64 public key of a PEM private key.
Tessel::Sys::Status PublicKeyOf(const std::string& privatePem, std::string& publicBase64);
Tessel::Sys::Status Sign(const std::string& privatePem, const std::string& message,
                         std::string& signature);

}  // namespace UpdateFeed
