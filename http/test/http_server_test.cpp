/*
 * Drives HttpServer over loopback connections, from listening and routing to error answers,
 * asynchronous answers and stopping. Tests register handlers first and then start the server,
 * because registration is refused afterwards; port 0 lets the system choose, so addresses are
 * built from GetPort once it runs. Fetch serves for ordinary requests, while RawClient is used
 * where the raw bytes or the state of the connection matter. Handlers run on the server's workers,
 * so what they share with the test's thread goes through a mutex or a gate.
 */
#include "tessel/http/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/exception/enable_error_info.hpp>
#include <boost/exception/info.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "fetch.h"
#include "tessel/foundation/exception.h"
#include "tessel/http/error_text.h"
#include "tessel/socket/native.h"
#include "tessel/testing/raw_client.h"
#include "tessel/testing/threads.h"

namespace Tessel::Http {
namespace {

using Testing::Eventually;
using Testing::Fetch;
using Testing::FetchReply;
using Testing::Get;
using Testing::RawClient;

class HttpServerTest : public ::testing::Test {
 protected:
  // Call it only between Start and Stop: otherwise GetPort is 0.
  std::string Url(const std::string& resource) const {
    return "http://127.0.0.1:" + std::to_string(server_.GetPort()) + resource;
  }

  HttpServer server_;
};

// Everything a handler can read, one field per line.
std::string Describe(const HttpRequest& request) {
  std::string text = "method=" + request.MethodText();
  // The number is the enumerator's value; "()" marks a method the enum does not have, such as
  // OPTIONS, which still reaches an any-method handler.
  text += request.Method() ? "(" + std::to_string(static_cast<int>(*request.Method())) + ")" : "()";
  text += "\npath=" + request.Path() + "\nhost=" + request.Host() +
          "\nport=" + std::to_string(request.Port()) +
          "\nsecure=" + std::to_string(request.Secure()) + "\nparams=";
  for (const auto& [name, value] : request.Params()) text += name + ":" + value + ",";
  text += "\ncookies=";
  for (const auto& [name, value] : request.Cookies()) text += name + ":" + value + ",";
  // The odd spelling is deliberate: the client sends "X-Test", so a value here shows that lookup
  // ignores case.
  text += "\nx-test=" + request.Header("x-TEST") + "\nbody=" + request.Body();
  return text;
}

TEST_F(HttpServerTest, ListensOnLoopbackAtAChosenPortUntilStopped) {
  EXPECT_EQ(server_.GetPort(), 0);
  server_.Start(1);
  ASSERT_NE(server_.GetPort(), 0);
  EXPECT_FALSE(server_.IsSecure());
  EXPECT_FALSE(RawClient(server_.GetPort(), "127.0.0.2").Connected());

  FetchReply reply = Get(Url("/nothing/here"));
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.headers["connection"], "close");

  // Kept because GetPort gives 0 after Stop, and the old port is still needed for the check below.
  uint16_t port = server_.GetPort();
  server_.Stop();
  EXPECT_EQ(server_.GetPort(), 0);
  // Wine lets a closed listening socket take a connection for a moment while
  // the accept it was waiting in is cancelled; a server still listening
  // would take them for ever.
  EXPECT_TRUE(Eventually([&] { return !RawClient(port).Connected(); }));
  server_.Stop();  // again: nothing to do
}

TEST_F(HttpServerTest, HandlerReadsEveryPartOfTheRequest) {
  // The pattern must match "/echo" itself too: three of the cases ask for it without a further
  // segment.
  ASSERT_TRUE(server_.AddHttpHandler("/echo/*", [](const HttpRequest& request, HttpResponse& r) {
    r.SetBody(Describe(request));
  }));
  server_.Start(1);
  std::string port = std::to_string(server_.GetPort());

  struct Case {
    Testing::FetchRequest request;
    std::string expected;
  };
  // The expected texts pin down the parsing. Path and parameters keep their percent-encoding and
  // "+"; of x=1 and x=2 the first stays; "y" without "=" is dropped; the second cookie's name
  // keeps its leading space, which sorts it before "a". A Host header without a port means port
  // 80.
  const Case cases[] = {
      {{Url("/echo/a%20b?x=1&x=2&y&q=%20+"), "GET", "", {"X-Test: t", "Cookie: a=1; b=2"}},
       "method=GET(0)\npath=/echo/a%20b\nhost=127.0.0.1\nport=" + port +
           "\nsecure=0\nparams=q:%20+,x:1,\ncookies= b:2,a:1,\nx-test=t\nbody="},
      {{Url("/echo"), "POST", "payload"},
       "method=POST(1)\npath=/echo\nhost=127.0.0.1\nport=" + port +
           "\nsecure=0\nparams=\ncookies=\nx-test=\nbody=payload"},
      {{Url("/echo/x?"), "PUT", "p", {"Host: example.com:8443"}},
       "method=PUT(4)\npath=/echo/x\nhost=example.com\nport=8443\nsecure=0\nparams=\ncookies="
       "\nx-test=\nbody=p"},
      {{Url("/echo"), "DELETE", "", {"Host: example.com"}},
       "method=DELETE(3)\npath=/echo\nhost=example.com\nport=80\nsecure=0\nparams=\ncookies="
       "\nx-test=\nbody="},
      {{Url("/echo"), "OPTIONS"},
       "method=OPTIONS()\npath=/echo\nhost=127.0.0.1\nport=" + port +
           "\nsecure=0\nparams=\ncookies=\nx-test=\nbody="},
  };
  for (const auto& c : cases) {
    FetchReply reply = Fetch(c.request);
    EXPECT_EQ(reply.status, 200) << c.request.method << " " << c.request.url;
    EXPECT_EQ(reply.body, c.expected) << c.request.method << " " << c.request.url;
  }
}

// The lookup falls back from the method's tree to the any-method tree. For "/x" GET finds its own
// handler while POST and OPTIONS get "any"; "/post-only" and "/head" have no such fallback, so GET
// there gives 404.
TEST_F(HttpServerTest, MethodTreesComeBeforeTheAnyMethodTree) {
  auto answer = [](const std::string& text) {
    return [text](const HttpRequest&, HttpResponse& r) { r.SetBody(text); };
  };
  server_.AddHttpHandler(HttpMethod::Post, "/post-only", answer("post"));
  server_.AddHttpHandler(HttpMethod::Get, "/x", answer("get"));
  server_.AddHttpHandler("/x", answer("any"));
  server_.AddHttpHandler(HttpMethod::Head, "/head",
                         [](const HttpRequest&, HttpResponse& r) { r.SetStatus(204); });
  server_.Start(1);

  struct Case {
    std::string method, resource;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/post-only", 404, ""}, {"POST", "/post-only", 200, "post"},
      {"GET", "/x", 200, "get"},      {"POST", "/x", 200, "any"},
      {"OPTIONS", "/x", 200, "any"},  {"HEAD", "/head", 204, ""},
      {"GET", "/head", 404, ""},
  };
  for (const auto& c : cases) {
    FetchReply reply = Fetch({Url(c.resource), c.method});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.resource;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.resource;
  }
}

TEST_F(HttpServerTest, ResponseCarriesStatusBodyAndHeaders) {
  server_.AddHttpHandler("/", [](const HttpRequest&, HttpResponse& r) {
    EXPECT_EQ(r.Status(), 200);
    r.SetStatus(201);
    r.SetBody("created");
    r.SetHeader("X-One", "1");
    r.SetHeader("X-One", "2");
    r.AddHeader("X-Many", "a");
    r.AddHeader("X-Many", "b");
    r.SetHeader("Content-Type", "text/plain");
    EXPECT_EQ(r.Status(), 201);
    EXPECT_EQ(r.Body(), "created");
    // Set as "X-One" and read as "x-one": header lookup ignores case, and the second SetHeader
    // replaced the first value.
    EXPECT_EQ(r.Header("x-one"), "2");
  });
  server_.Start(1);
  FetchReply reply = Get(Url("/"));
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "created");
  EXPECT_EQ(reply.headers["X-One"], "2");
  // Fetch keeps only the last of several equal header lines, so "a, b" shows that the server
  // joined both values into one line.
  EXPECT_EQ(reply.headers["X-Many"], "a, b");
  EXPECT_EQ(reply.headers["Content-Type"], "text/plain");
  // "created" has 7 characters; the handler never set this header itself.
  EXPECT_EQ(reply.headers["Content-Length"], "7");
}

TEST_F(HttpServerTest, AThrowingHandlerAnswers500WithTheErrorText) {
  struct Case {
    std::string name;
    std::function<void()> thrower;
    ::testing::Matcher<std::string> body;
  };
  // Which text the client sees depends on the exception. A framework exception gives its source
  // position and message, an attached ErrorText wins over what(), and a boost exception without
  // one gives the fixed text, spelled exactly as here, as does a thrown int. "hidden" must not
  // reach the client.
  const Case cases[] = {
      {"framework", [] { TESSEL_THROW(NotFoundException, "no such thing"); },
       ::testing::AllOf(::testing::StartsWith("http/test/http_server_test.cpp:"),
                        ::testing::EndsWith(":Not found: no such thing"))},
      {"boost-with-text",
       [] { throw boost::enable_error_info(std::runtime_error("hidden")) << ErrorText("shown"); },
       "shown"},
      {"boost-without-text", [] { throw boost::enable_error_info(std::runtime_error("hidden")); },
       "Unknow Error"},
      {"standard", [] { throw std::runtime_error("boom"); }, "boom"},
      {"other", [] { throw 42; }, "Unknow Error"},
  };
  for (const auto& c : cases) {
    // The handlers hold `c` by reference, so `cases` must live until the last request below has
    // been answered.
    server_.AddHttpHandler("/sync/" + c.name, [&c](const HttpRequest&, HttpResponse& r) {
      // Of what the handler set before it threw, the header survives, while the error's text and
      // 500 take the place of body and status.
      r.SetHeader("X-Set-Before", "kept");
      r.SetBody("replaced");
      r.SetStatus(202);
      c.thrower();
    });
    server_.AddAsyncHttpHandler(
        "/async/" + c.name,
        [&c](const HttpRequest&, std::shared_ptr<AsyncHttpResponse>&) { c.thrower(); });
  }
  server_.Start(1);
  for (const auto& c : cases) {
    for (const std::string kind : {"/sync/", "/async/"}) {
      FetchReply reply = Get(Url(kind + c.name));
      EXPECT_EQ(reply.status, 500) << kind << c.name;
      EXPECT_THAT(reply.body, c.body) << kind << c.name;
      // The asynchronous handler throws without setting the header, so there is nothing to look
      // for.
      if (kind == "/sync/") {
        EXPECT_EQ(reply.headers["X-Set-Before"], "kept") << c.name;
      }
    }
  }
}

// Responses handed from the handlers to a thread of the test's own.
class Deferred {
 public:
  // Called on a server worker. The lock covers the push, so a Take that is waiting finds the
  // response when it wakes.
  void Put(std::shared_ptr<AsyncHttpResponse> response) {
    std::lock_guard<std::mutex> lock(mutex_);
    responses_.push_back(std::move(response));
    changed_.notify_all();
  }
  std::shared_ptr<AsyncHttpResponse> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before waiting, so a response put in earlier is not missed, and
    // again on each wake-up. The bound turns an answer that never comes into a null result instead
    // of a hang.
    if (!changed_.wait_for(lock, Testing::kBound, [&] { return !responses_.empty(); })) {
      return nullptr;
    }
    // Oldest first: the front is copied, then its slot is erased, leaving the caller with the
    // reference.
    auto response = responses_.front();
    responses_.erase(responses_.begin());
    return response;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<AsyncHttpResponse>> responses_;
};

TEST_F(HttpServerTest, AsyncAnswerIsSentFromAnotherThreadAfterTheHandlerReturned) {
  Deferred deferred;
  server_.AddAsyncHttpHandler(
      HttpMethod::Get, "/later",
      [&](const HttpRequest& request, std::shared_ptr<AsyncHttpResponse>& response) {
        // The path is copied into the response here, while the request is at hand; the answering
        // thread gets only the response.
        response->SetHeader("X-Path", request.Path());
        // The move hands the handler's reference to `deferred`, so the response is still owned
        // when the handler returns.
        deferred.Put(std::move(response));
      });
  server_.Start(1);

  // Started before the request, because Get blocks until this thread has sent the answer.
  std::thread answerer([&] {
    auto response = deferred.Take();
    // In a thread's function ASSERT_TRUE leaves only that function; the test goes on to the join
    // and the checks after it.
    ASSERT_TRUE(response);
    response->SetStatus(202);
    response->SetBody("done later");
    EXPECT_TRUE(response->Send());
    // The first Send uses up the response: a second one reports false, and the client still gets
    // "done later".
    EXPECT_FALSE(response->Send());
    response->SetBody("too late");  // ignored once sent
  });
  FetchReply reply = Get(Url("/later"));
  answerer.join();
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, "done later");
  EXPECT_EQ(reply.headers["X-Path"], "/later");
}

// The handler neither calls Send nor keeps a reference. The client must get the status and body
// set so far, not wait for an answer that no one can send any more.
TEST_F(HttpServerTest, AnAsyncAnswerNobodyKeepsIsSentAsItStands) {
  server_.AddAsyncHttpHandler("/dropped",
                              [](const HttpRequest&, std::shared_ptr<AsyncHttpResponse>& response) {
                                response->SetStatus(503);
                                response->SetBody("nobody will answer");
                              });
  server_.Start(1);
  FetchReply reply = Get(Url("/dropped"));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "nobody will answer");
}

TEST_F(HttpServerTest, HandlersRunConcurrentlyOnTheWorkers) {
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by `mutex`, since both workers change it.
  int inside = 0;
  server_.AddHttpHandler("/meet", [&](const HttpRequest&, HttpResponse& r) {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    changed.notify_all();
    // Waiting releases the lock, which lets the second handler in to raise the count to 2 and wake
    // the first. Were requests served one after the other, the first would wait out the bound and
    // answer "alone".
    bool met = changed.wait_for(lock, Testing::kBound, [&] { return inside >= 2; });
    r.SetBody(met ? "met" : "alone");
  });
  // Two workers are the least that works: each handler holds its worker until the other has
  // arrived.
  server_.Start(2);
  FetchReply first;
  // `first` is written on this thread and read only after the join, so it needs no lock.
  std::thread other([&] { first = Get(Url("/meet")); });
  FetchReply second = Get(Url("/meet"));
  other.join();
  EXPECT_EQ(first.body, "met");
  EXPECT_EQ(second.body, "met");
}

TEST_F(HttpServerTest, IdleAndSlowClientsDoNotDelayOthers) {
  server_.AddHttpHandler("/", [](const HttpRequest&, HttpResponse& r) { r.SetBody("hi"); });
  server_.Start(1);  // one worker: anything that held it would block the rest
  RawClient silent(server_.GetPort());
  RawClient slow(server_.GetPort());
  // The blank line that ends the headers is left out, so the server has to go on waiting for the
  // rest of this request.
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // A keep-alive client that got its answer holds nothing either: the server
  // closes after the answer.
  RawClient keepAlive(server_.GetPort());
  ASSERT_TRUE(keepAlive.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"));
  std::string answer = keepAlive.ReadUntilClosed();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_TRUE(keepAlive.ClosedByPeer());

  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(Url("/")).body, "hi");
  // Answered while the silent and the slow client are still connected.
  EXPECT_FALSE(silent.PeerClosed());
  // Without this check and the one before, the three answers could have come after the server had
  // dropped both clients, which would prove nothing.
  EXPECT_FALSE(slow.PeerClosed());
}

TEST_F(HttpServerTest, AHeadAnswerCarriesTheLengthButNoBody) {
  server_.AddHttpHandler("/sync",
                         [](const HttpRequest&, HttpResponse& r) { r.SetBody("0123456789"); });
  server_.AddAsyncHttpHandler("/async",
                              [](const HttpRequest&, std::shared_ptr<AsyncHttpResponse>& response) {
                                response->SetBody("0123456789");
                                response->Send();
                              });
  server_.Start(1);
  for (const char* path : {"/sync", "/async"}) {
    RawClient client(server_.GetPort());
    ASSERT_TRUE(client.Send(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Read raw until the close, so that body bytes sent by mistake would show up in the text.
    const std::string answer = client.ReadUntilClosed();
    EXPECT_THAT(answer, ::testing::HasSubstr("Content-Length: 10\r\n")) << path;
    // The answer must end with the blank line after the headers; a body would put "6789" in the
    // last four bytes.
    EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n") << path << ": " << answer;
    // A GET of the same resource still has its body.
    EXPECT_EQ(Get(Url(path)).body, "0123456789");
  }
}

TEST_F(HttpServerTest, StartRefusesBadAddressesAndBusyPortsAndMayBeRetried) {
  // Only a full dotted IPv4 address is taken: names, IPv6, missing parts, numbers above 255 and
  // trailing blanks make Start throw.
  for (const char* address : {"localhost", "1.2.3", "::1", "", "256.0.0.1", "127.0.0.1 "}) {
    HttpServer server;
    server.SetAddress(address, 0);
    EXPECT_THROW(server.Start(1), std::system_error) << address;
    EXPECT_EQ(server.GetPort(), 0);
    // Stop must also be harmless after a Start that failed.
    server.Stop();
  }

  server_.Start(1);
  HttpServer second;
  // Takes the port the fixture's server is listening on, so that the bind is sure to collide.
  second.SetAddress("127.0.0.1", server_.GetPort());
  try {
    second.Start(1);
    ADD_FAILURE() << "a second server listened on a busy port";
  } catch (const std::system_error& e) {
    // Compared with a portable condition, because the code's number differs between Linux and
    // Windows.
    EXPECT_EQ(e.code(), std::errc::address_in_use) << e.what();
    // In the system's words, as its own sockets report it.
    EXPECT_EQ(e.code().message(), Socket::Native::ErrorCode(e.code().value()).message());
    EXPECT_EQ(std::string(e.what()).find("Unknown error"), std::string::npos) << e.what();
  }
  second.Stop();
  second.SetAddress("127.0.0.1", 0);
  // The same object starts once its address is changed: a failed Start must not leave it marked as
  // started. Only the next call, on a running server, is a logic_error.
  second.Start(1);
  EXPECT_NE(second.GetPort(), 0);
  EXPECT_THROW(second.Start(1), std::logic_error);
}

TEST_F(HttpServerTest, RegistrationNeedsAHandlerAndANotYetStartedServer) {
  // A default-constructed handler is an empty std::function, which would throw when called, so it
  // is refused at registration with false.
  EXPECT_FALSE(server_.AddHttpHandler("/", HttpHandler()));
  EXPECT_FALSE(server_.AddAsyncHttpHandler(HttpMethod::Get, "/", AsyncHttpHandler()));
  EXPECT_FALSE(server_.AddWebsocketOpenHandler("/", WebsocketHandler()));
  server_.Start(1);
  EXPECT_FALSE(server_.AddHttpHandler("/", [](const HttpRequest&, HttpResponse&) {}));
  EXPECT_FALSE(server_.AddWebsocketMessageHandler(
      "/", [](const std::shared_ptr<WebsocketConnection>&, const std::string&, bool) {}));
  // The 404 confirms that the refused handlers were not registered in spite of the false result.
  EXPECT_EQ(Get(Url("/")).status, 404);
}

TEST(HttpServerStopTest, AHandlerMayStopItsOwnServer) {
  // Held by pointer so that the test can choose the moment of destruction.
  auto server = std::make_unique<HttpServer>();
  Testing::Gate stopped;
  server->AddHttpHandler("/quit", [&](const HttpRequest&, HttpResponse&) {
    // Runs on one of the server's own workers, so Stop must not wait for that thread to end: it
    // would wait for itself.
    server->Stop();
    stopped.Open();
  });
  server->Start(2);
  uint16_t port = server->GetPort();
  // The answer never goes out: the loop has stopped. Destroying the server
  // drops the connection.
  std::thread client([port] { Get("http://127.0.0.1:" + std::to_string(port) + "/quit"); });
  // Waits until Stop has returned inside the handler; before that the port could still accept the
  // connection tried next.
  ASSERT_TRUE(stopped.Pass());
  EXPECT_FALSE(RawClient(port).Connected());
  // Must come before client.join(): the client's request is never answered and ends only when its
  // connection is dropped here, or at its own time-out.
  server.reset();  // joins the worker that ran the handler
  client.join();
}

}  // namespace
}  // namespace Tessel::Http
