// A listener whose accepts fail (the process is out of descriptors, say)
// must not spin retrying them. This test binary puts its own accept in front
// of the C library's, to make it fail on demand and to count the attempts.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fetch.h"
#include "tessel/http/http_server.h"
#include "tessel/testing/threads.h"

namespace {

std::atomic<bool> g_failing{false};
std::atomic<int> g_attempts{0};

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool Refused() {
  ++g_attempts;
  if (!g_failing) return false;
  errno = EMFILE;
  return true;
}

}  // namespace

extern "C" {

int accept(int fd, sockaddr* address, socklen_t* length) {
  static const auto next = Next<int (*)(int, sockaddr*, socklen_t*)>("accept");
  return Refused() ? -1 : next(fd, address, length);
}

int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  static const auto next = Next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  return Refused() ? -1 : next(fd, address, length, flags);
}

}  // extern "C"

namespace Tessel::Http {
namespace {

TEST(AcceptFailureTest, AFailingAcceptIsRetriedAfterAPauseAndServingResumes) {
  HttpServer server;
  server.AddHttpHandler("/", [](const HttpRequest&, HttpResponse& r) { r.SetBody("fine"); });
  server.Start(1);
  g_failing = true;
  const int before = g_attempts;
  std::thread client([&] {
    auto reply = Testing::Get("http://127.0.0.1:" + std::to_string(server.GetPort()) + "/");
    EXPECT_EQ(reply.body, "fine");
  });
  // The waiting connection makes the listener ready; every accept fails.
  ASSERT_TRUE(Testing::Eventually([&] { return g_attempts > before; }));
  const int start = g_attempts;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a window to count in, not a wait
  const int inOneSecond = g_attempts - start;
  g_failing = false;
  client.join();
  EXPECT_LT(inOneSecond, 100);
}

}  // namespace
}  // namespace Tessel::Http
