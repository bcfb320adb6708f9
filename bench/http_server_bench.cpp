// A "hello" server for load generators: this project's HttpServer, the
// web-framework server as CrowHttpServerSystem hosts it, or, for comparison,
// a plain cpp-httplib server, each with the given number of worker threads,
// on 127.0.0.1 at a port the system chooses. Prints "port N" and serves
// until SIGINT or SIGTERM.
//
//   http_server_bench tessel|crow|httplib [threads]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tessel/application/application.h"
#include "tessel/application/sub_system/crow_http_server_system.h"
#include "tessel/http/http_server.h"

namespace {

int WaitForSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  int received = 0;
  sigwait(&signals, &received);
  return received;
}

void Announce(int port) {
  std::printf("port %d\n", port);
  std::fflush(stdout);
}

int ServeTessel(unsigned threads) {
  Tessel::Http::HttpServer server;
  server.AddHttpHandler(Tessel::Http::HttpMethod::Get, "/",
                        [](const Tessel::Http::HttpRequest&, Tessel::Http::HttpResponse& response) {
                          response.SetBody("hello");
                        });
  server.Start(threads);
  Announce(server.GetPort());
  WaitForSignal();
  server.Stop();
  return 0;
}

int ServeHttplib(unsigned threads) {
  httplib::Server server;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("hello", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  Announce(port);
  WaitForSignal();
  server.stop();
  listener.join();
  return 0;
}

// The subsystem takes its port from the configuration: find a free one. A
// plain socket, closed at once: a server object would keep its listening
// socket open and, with SO_REUSEPORT, take half of the connections.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

int ServeCrow(unsigned threads) {
  Tessel::Application app;
  const int port = FreePort();
  app.Config().SetString("crow_httpserver.bench.port", std::to_string(port));
  app.Config().SetString("crow_httpserver.bench.thread", std::to_string(threads));
  Tessel::CrowHttpServerSystem servers;
  servers.Initialize(app);
  servers.GetInstance("bench")->Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("hello", "text/plain");
  });
  servers.Start();
  Announce(port);
  WaitForSignal();
  servers.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked in every thread, so that sigwait alone receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 2;
  if (argc > 1 && std::strcmp(argv[1], "tessel") == 0) return ServeTessel(threads);
  if (argc > 1 && std::strcmp(argv[1], "httplib") == 0) return ServeHttplib(threads);
  if (argc > 1 && std::strcmp(argv[1], "crow") == 0) return ServeCrow(threads);
  std::fprintf(stderr, "usage: %s tessel|crow|httplib [threads]\n", argv[0]);
  return 64;
}
