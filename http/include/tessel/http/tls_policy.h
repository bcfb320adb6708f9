// The TLS settings every HTTPS server of the framework uses: TLS 1.2 and
// newer; on TLS 1.2 only forward-secret AEAD suites (ECDHE with AES-GCM or
// ChaCha20-Poly1305); on TLS 1.3 the library's defaults, all of which are.
//
// Threading: any thread, on a context no other thread uses meanwhile.
#pragma once

struct ssl_ctx_st;

namespace Tessel::Http {

// False when the library refuses a setting; the context must not be used then.
bool ApplyTlsPolicy(ssl_ctx_st* context);

}  // namespace Tessel::Http
