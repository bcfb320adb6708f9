// A self-signed certificate for 127.0.0.1 made at test time, and a bare TLS
// handshake limited to one protocol version and, on TLS 1.2, to given suites.
//
// Threading: any thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tessel/testing/net.h"

namespace Tessel::Testing {

// Writes an EC P-256 key (RSA 2048 with `rsa`) and a certificate for IP
// 127.0.0.1 valid for an hour, both PEM. False on any failure.
inline bool WriteSelfSignedCertificate(const std::string& certificateFile,
                                       const std::string& keyFile, bool rsa = false) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return false;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
  if (!san) return false;
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;

  FILE* out = fopen(certificateFile.c_str(), "w");
  if (!out) return false;
  bool ok = PEM_write_X509(out, cert.get()) == 1;
  fclose(out);
  out = fopen(keyFile.c_str(), "w");
  if (!out) return false;
  ok = PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 && ok;
  fclose(out);
  return ok;
}

// True when a TLS client that speaks only `version` (TLS1_VERSION ...
// TLS1_3_VERSION), and offers only `suites` (OpenSSL's names, up to TLS
// 1.2) when given, completes a handshake with the server on `port`.
inline bool TlsHandshakeSucceeds(uint16_t port, int version, const char* suites = nullptr) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            SSL_CTX_free);
  // Let the client offer old versions, so that a refusal is the server's.
  SSL_CTX_set_security_level(context.get(), 0);
  SSL_CTX_set_min_proto_version(context.get(), version);
  SSL_CTX_set_max_proto_version(context.get(), version);
  if (suites && SSL_CTX_set_cipher_list(context.get(), suites) != 1) return false;
  const Net::Handle socket = Net::Connect("127.0.0.1", port);
  bool ok = false;
  if (socket != Net::kNone) {
    SSL* ssl = SSL_new(context.get());
    SSL_set_fd(ssl, static_cast<int>(socket));
    ok = SSL_connect(ssl) == 1;
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  Net::Close(socket);
  return ok;
}

// The TLS 1.2 suites a server with an RSA certificate must refuse (static
// RSA key exchange, CBC with SHA-1 or SHA-2) and accept (ECDHE with an
// AEAD), and TLS 1.3; "" when it does exactly that, else what went wrong.
inline std::string TlsSuiteMistakes(uint16_t port) {
  struct Case {
    const char* suite;
    bool accepted;
  };
  static constexpr Case kCases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", true},
      {"ECDHE-RSA-AES256-GCM-SHA384", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true},
      {"AES128-GCM-SHA256", false},
      {"AES256-SHA256", false},
      {"AES128-SHA", false},
      {"ECDHE-RSA-AES128-SHA", false},
      {"ECDHE-RSA-AES256-SHA384", false},
      {"DHE-RSA-AES128-GCM-SHA256", false},
  };
  std::string mistakes;
  for (const Case& c : kCases) {
    if (TlsHandshakeSucceeds(port, TLS1_2_VERSION, c.suite) != c.accepted) {
      mistakes += std::string(c.suite) + (c.accepted ? " refused; " : " accepted; ");
    }
  }
  if (!TlsHandshakeSucceeds(port, TLS1_3_VERSION)) mistakes += "TLS 1.3 refused; ";
  return mistakes;
}

}  // namespace Tessel::Testing
