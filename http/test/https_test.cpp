/*
 * Runs a real server on loopback and checks what a client gets over TLS and over plain text. The
 * fixture writes one certificate and key into a temporary directory and registers a handler that
 * reports the request's scheme and port. Its tests set the certificate paths before starting the
 * server, then fetch that handler or try a handshake. The cipher suite test at the end uses its
 * own server and certificate instead.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fetch.h"
#include "tessel/http/http_server.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"
#include "tessel/testing/tls.h"

namespace Tessel::Http {
namespace {

using Testing::Fetch;

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes the framework skip the test body, so no test runs without its
    // files.
    ASSERT_TRUE(Testing::WriteSelfSignedCertificate(cert_, key_));
    server_.AddHttpHandler("/who", [](const HttpRequest& request, HttpResponse& r) {
      r.SetBody((request.Secure() ? "secure " : "plain ") + std::to_string(request.Port()));
    });
  }
  std::string Url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(server_.GetPort()) + "/who";
  }

  // Members are initialised in declaration order, so the directory has to stand above the two
  // paths built from it.
  Testing::TempDir dir_;
  std::string cert_ = (dir_ / "cert.pem").string();
  std::string key_ = (dir_ / "key.pem").string();
  HttpServer server_;
};

TEST_F(HttpsTest, ServesTlsWhenBothFilesAreGiven) {
  server_.SetCertificate(cert_, key_);
  server_.Start(1);
  EXPECT_TRUE(server_.IsSecure());
  auto reply = Fetch({Url("https"), "GET", "", {}, cert_});  // verified against the certificate
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.body, "secure " + std::to_string(server_.GetPort()));
  // The TLS port has no plain text fallback: the same request without TLS must fail.
  EXPECT_NE(Fetch({Url("http")}).error, "");
}

TEST_F(HttpsTest, ACertificateWithoutAPrivateKeyServesPlainText) {
  server_.SetCertificate(cert_, "");
  server_.Start(1);
  EXPECT_FALSE(server_.IsSecure());
  EXPECT_EQ(Fetch({Url("http")}).body, "plain " + std::to_string(server_.GetPort()));
}

TEST_F(HttpsTest, SpeaksTls12AndNewerOnly) {
  server_.SetCertificate(cert_, key_);
  server_.Start(1);
  // The boundary is tested from both sides: 1.1 is the newest version refused, 1.2 the oldest
  // accepted.
  EXPECT_FALSE(Testing::TlsHandshakeSucceeds(server_.GetPort(), TLS1_VERSION));
  EXPECT_FALSE(Testing::TlsHandshakeSucceeds(server_.GetPort(), TLS1_1_VERSION));
  EXPECT_TRUE(Testing::TlsHandshakeSucceeds(server_.GetPort(), TLS1_2_VERSION));
  EXPECT_TRUE(Testing::TlsHandshakeSucceeds(server_.GetPort(), TLS1_3_VERSION));
}

TEST_F(HttpsTest, FilesAreReadForEachConnection) {
  std::string liveCert = (dir_ / "live-cert.pem").string();
  std::string liveKey = (dir_ / "live-key.pem").string();
  // Neither file exists yet, so the server has to start without them.
  server_.SetCertificate(liveCert, liveKey);
  server_.Start(1);

  // Missing files drop the connection, and only that one.
  EXPECT_NE(Fetch({Url("https"), "GET", "", {}, cert_}).error, "");

  std::filesystem::copy_file(cert_, liveCert);
  std::filesystem::copy_file(key_, liveKey);
  EXPECT_EQ(Fetch({Url("https"), "GET", "", {}, cert_}).status, 200);

  // A replaced certificate serves the next connection.
  std::string newCert = (dir_ / "new-cert.pem").string();
  ASSERT_TRUE(Testing::WriteSelfSignedCertificate(newCert, (dir_ / "new-key.pem").string()));
  // No request is made between these two writes, because a connection there would find a
  // certificate and a key that do not belong together.
  Testing::WriteFile(liveCert, Testing::ReadFile(newCert));
  Testing::WriteFile(liveKey, Testing::ReadFile(dir_ / "new-key.pem"));
  EXPECT_EQ(Fetch({Url("https"), "GET", "", {}, newCert}).status, 200);
  // A client that trusts only the old certificate now fails, which shows that no earlier copy is
  // still served.
  EXPECT_NE(Fetch({Url("https"), "GET", "", {}, cert_}).error, "");
}

TEST(HttpsSuitesTest, Tls12OffersOnlyForwardSecretAeadSuites) {
  Testing::TempDir dir;
  const std::string cert = (dir / "rsa.pem").string(), key = (dir / "rsa.key").string();
  ASSERT_TRUE(Testing::WriteSelfSignedCertificate(cert, key, true));
  HttpServer server;
  server.SetCertificate(cert, key);
  server.Start(1);
  EXPECT_EQ(Testing::TlsSuiteMistakes(server.GetPort()), "");
}

}  // namespace
}  // namespace Tessel::Http
