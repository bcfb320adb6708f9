/*
 * Limits an OpenSSL context to TLS 1.2 and later, and TLS 1.2 to ephemeral ECDH key exchange with
 * AEAD ciphers.
 */
#include "tessel/http/tls_policy.h"

#include <openssl/ssl.h>

namespace Tessel::Http {
namespace {

constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

bool ApplyTlsPolicy(SSL_CTX* context) {
  // The cipher list leaves the TLS 1.3 suites as they are.
  return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(context, kTls12Suites) == 1;
}

}  // namespace Tessel::Http
