/*
 * Exercises addresses, sockets, framed reading and select, with real loopback connections wherever
 * bytes must travel. The connection tests drive both ends from one thread: they send on one end,
 * then wait or retry until the other end has seen the bytes. The framing tests split and join
 * frames in chosen ways, repeating Read while it says NeedMore and calling Reset after a finished
 * frame before reading the next.
 */
#include "tessel/socket/socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tessel/socket/select.h"
#include "tessel/socket/socket_address.h"
#include "tessel/testing/net.h"
#include "test_framing.h"

namespace Tessel::Socket {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using Testing::TestReadTransport;

// An empty text stands for the any address, 0.0.0.0. The copy made from Raw must keep both parts,
// even at the highest port, 65535.
TEST(SocketAddressTest, TextsAndPorts) {
  SocketAddress any("", 80);
  EXPECT_EQ(any.Ip(), "0.0.0.0");
  EXPECT_EQ(any.Port(), 80);
  SocketAddress loopback("127.0.0.1", 65535);
  SocketAddress copy(loopback.Raw());
  EXPECT_EQ(copy.Ip(), "127.0.0.1");
  EXPECT_EQ(copy.Port(), 65535);
}

// The short form 10.1 counts as an address. A part above 255, a fifth part, a host name and an
// empty text do not.
TEST(SocketAddressTest, IsIpAddress) {
  struct Case {
    const char* host;
    bool address;
  } cases[] = {{"127.0.0.1", true}, {"255.255.255.255", true}, {"0.0.0.0", true},
               {"10.1", true},      {"10.0.0.256", false},     {"localhost", false},
               {"", false},         {"1.2.3.4.5", false}};
  for (const auto& c : cases) EXPECT_EQ(IsIpAddress(c.host), c.address) << c.host;
}

// An address literal must come back as the only entry, while localhost may have others beside
// 127.0.0.1. The .invalid domain is reserved never to resolve, so a failed lookup shows as an
// empty list.
TEST(SocketAddressTest, Resolve) {
  EXPECT_THAT(Resolve("192.0.2.7"), ElementsAre("192.0.2.7"));
  EXPECT_THAT(Resolve("localhost"), Contains("127.0.0.1"));
  EXPECT_TRUE(Resolve("no-such-host.invalid").empty());
}

// A connected pair over loopback: `client` and the accepted `server`.
struct Pair {
  Pair() {
    EXPECT_TRUE(listener.Create());
    // Port 0 lets the system pick a free port, which the client then reads from Local.
    EXPECT_TRUE(listener.Bind(SocketAddress("127.0.0.1", 0)));
    EXPECT_TRUE(listener.Listen(10));
    client = std::make_shared<TcpClientSocket>();
    EXPECT_TRUE(client->Create());
    // The listen queue completes this connect before Accept is called, so one thread can play both
    // ends.
    EXPECT_TRUE(client->Connect(SocketAddress("127.0.0.1", listener.Local()->Port())));
    server = listener.Accept();
    EXPECT_TRUE(server);
    client->FillLocal();
  }
  TcpServerSocket listener;
  std::shared_ptr<TcpClientSocket> client;
  std::shared_ptr<TcpSocket> server;
};

TEST(TcpSocketTest, SendReceiveAndClose) {
  Pair pair;
  // Each end's remote port is the other's local one, and the accepted socket keeps the listener's
  // port.
  EXPECT_EQ(pair.server->Remote()->Port(), pair.client->Local()->Port());
  EXPECT_EQ(pair.server->Local()->Port(), pair.listener.Local()->Port());

  ASSERT_TRUE(pair.server->SetBlocking(false));
  char buffer[16];
  EXPECT_EQ(pair.server->Receive(buffer, sizeof buffer), 0) << "no data yet is not an error";
  EXPECT_FALSE(pair.server->PeerClosed());

  EXPECT_EQ(pair.client->Send("hello", 5), 5);
  std::vector<std::shared_ptr<SocketBase>> readable{pair.server};
  ASSERT_EQ(SelectRead(readable, 10000000), 1);
  EXPECT_EQ(pair.server->Receive(buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  EXPECT_EQ(pair.client->Close(), 0);
  EXPECT_FALSE(pair.client->IsValid());
  EXPECT_EQ(pair.client->Close(), -1);
  EXPECT_LT(pair.client->Send("x", 1), 0);
  // SelectRead rewrites the list to hold just the ready sockets, so it is filled again before each
  // wait. A peer's close also makes a socket readable.
  readable = {pair.server};
  ASSERT_EQ(SelectRead(readable, 10000000), 1);
  EXPECT_TRUE(pair.server->PeerClosed());
}

TEST(TcpSocketTest, FlushOfABufferTakenOnlyInPartFails) {
  Pair pair;  // the server end never reads
  ASSERT_TRUE(pair.client->SetBlocking(false));
  pair.client->SetSendTimeout(std::chrono::milliseconds(50));
  Testing::TestWriteTransport transport(pair.client);
  // 64 << 20 is 67108864 bytes, far more than loopback buffers normally hold with nobody reading,
  // so the send runs into its 50 ms limit partway.
  EXPECT_FALSE(transport.Send(std::string(64 << 20, 'x')));
  // What did go out cannot be completed: the stream is shut down.
  EXPECT_LT(pair.client->Send("x", 1), 0);
}

TEST(TransportTest, FieldsResumeAtEveryByteBoundary) {
  Pair pair;
  ASSERT_TRUE(pair.server->SetBlocking(false));
  TestReadTransport reader(pair.server);
  // The frame is 0x5A, a four-byte length of 3, and the body: eight bytes, so seven NeedMore and
  // then MessageReady. The explicit 5 keeps the zero bytes, and "abc" is a separate literal
  // because the \x03 escape would otherwise swallow its letters as hex digits.
  const std::string frame = std::string("\x5A\x00\x00\x00\x03", 5) + "abc";
  for (size_t i = 0; i < frame.size(); ++i) {
    ASSERT_EQ(pair.client->Send(&frame[i], 1), 1);
    std::vector<std::shared_ptr<SocketBase>> readable{pair.server};
    ASSERT_EQ(SelectRead(readable, 10000000), 1);
    ReadResult result = reader.Read();
    if (i + 1 < frame.size()) {
      // Loopback may deliver a byte just after poll: call until it is seen.
      EXPECT_EQ(result, ReadResult::NeedMore) << "after byte " << i;
    } else {
      EXPECT_EQ(result, ReadResult::MessageReady);
    }
  }
  EXPECT_EQ(reader.Body(), "abc");
}

TEST(TransportTest, TwoFramesInOneReadAreTakenOneAtATime) {
  Pair pair;
  ASSERT_TRUE(pair.server->SetBlocking(false));
  TestReadTransport reader(pair.server);
  // Twelve bytes in one send: a message "1" (6), a heartbeat (1) and an empty message (5).
  const std::string frames = std::string("\x5A\x00\x00\x00\x01", 5) + "1" + std::string(1, '\0') +
                             std::string("\x5A\x00\x00\x00\x00", 5);
  ASSERT_EQ(pair.client->Send(frames.data(), frames.size()), static_cast<int64_t>(frames.size()));
  std::vector<std::shared_ptr<SocketBase>> readable{pair.server};
  ASSERT_EQ(SelectRead(readable, 10000000), 1);
  // Read may run before the bytes are there; a repeated call resumes the same frame.
  ASSERT_TRUE(
      Tessel::Testing::Eventually([&] { return reader.Read() == ReadResult::MessageReady; }));
  EXPECT_EQ(reader.Body(), "1");
  // Reset ends the finished frame but must leave the bytes behind it, already received, for the
  // next Read.
  reader.Reset();
  EXPECT_EQ(reader.Read(), ReadResult::HeartbeatFrame);
  reader.Reset();
  EXPECT_EQ(reader.Read(), ReadResult::MessageReady);
  EXPECT_EQ(reader.Body(), "");
  reader.Reset();
  EXPECT_EQ(reader.Read(), ReadResult::NeedMore);
}

// A socket that counts its receives; `writer` is the other end.
class CountingSocket : public TcpSocket {
 public:
  // Returns null when no pair can be made. The caller must close `writer`. The peer address is
  // left as zeros, since no test here asks this socket for it.
  static std::shared_ptr<CountingSocket> Pair(Tessel::Testing::Net::Handle& writer) {
    Tessel::Testing::Net::Handle reader;
    if (!Tessel::Testing::Net::ConnectedPair(reader, writer)) return nullptr;
    const unsigned char noPeer[16] = {};
    return std::make_shared<CountingSocket>(reader, noPeer);
  }
  using TcpSocket::TcpSocket;
  // The transport gets its input through this call, so the count shows how often it asked the
  // socket.
  Input ReceiveSome(void* buffer, size_t size, size_t& received) override {
    ++receives;
    return TcpSocket::ReceiveSome(buffer, size, received);
  }
  int receives = 0;
};

// The length goes highest byte first, as ReadUInt32 expects: a body of 300 bytes gives 00 00 01
// 2C.
std::string TestFrame(const std::string& body) {
  const auto n = static_cast<uint32_t>(body.size());
  const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  return std::string(1, '\x5A') + std::string(length, 4) + body;
}

TEST(TransportTest, ManyFramesArriveInOneReceiveAndOneByteInEach) {
  Tessel::Testing::Net::Handle writer = Tessel::Testing::Net::kNone;
  auto socket = CountingSocket::Pair(writer);
  ASSERT_TRUE(socket);
  TestReadTransport reader(socket);

  std::string burst;
  for (int i = 0; i < 50; ++i) burst += TestFrame("message " + std::to_string(i));
  burst += std::string(1, '\0');  // a heartbeat
  ASSERT_EQ(Tessel::Testing::Net::Send(writer, burst.data(), burst.size()),
            static_cast<long>(burst.size()));
  std::vector<std::string> bodies;
  // The heartbeat also needs a Reset but adds no body. A stream error ends the test, as the loop
  // itself stops only at NeedMore.
  for (ReadResult result; (result = reader.Read()) != ReadResult::NeedMore;) {
    ASSERT_NE(result, ReadResult::StreamError);
    if (result == ReadResult::MessageReady) bodies.push_back(reader.Body());
    reader.Reset();
  }
  ASSERT_EQ(bodies.size(), 50u);
  EXPECT_EQ(bodies.front(), "message 0");
  EXPECT_EQ(bodies.back(), "message 49");
  // The burst is 741 bytes: ten frames of 14, forty of 15 and the heartbeat. The receive comes
  // back short of the buffer, so the transport knows the socket is empty and says NeedMore without
  // asking again.
  EXPECT_EQ(socket->receives, 1) << "the whole burst is taken in one receive";

  // One byte per readable moment: each Read asks the socket once.
  const std::string frame = TestFrame(std::string(300, 'b'));
  for (size_t i = 0; i < frame.size(); ++i) {
    ASSERT_EQ(Tessel::Testing::Net::Send(writer, &frame[i], 1), 1);
    const int before = socket->receives;
    ReadResult result = reader.Read();
    ASSERT_EQ(result, i + 1 < frame.size() ? ReadResult::NeedMore : ReadResult::MessageReady)
        << "after byte " << i;
    EXPECT_EQ(socket->receives - before, 1) << "after byte " << i;
  }
  EXPECT_EQ(reader.Body(), std::string(300, 'b'));
  reader.Reset();
  // The socket was found empty: it is not asked again until a Read has
  // said NeedMore.
  const int before = socket->receives;
  // The final byte completed the message before the transport could act on the short receive, so
  // that mark is still set. This Read uses it up.
  EXPECT_EQ(reader.Read(), ReadResult::NeedMore);
  EXPECT_EQ(socket->receives, before);

  Tessel::Testing::Net::Close(writer);
  // With the mark gone, this Read does ask the socket and meets the close. The end of input also
  // reads as NeedMore; only LastInput tells the two apart.
  EXPECT_EQ(reader.Read(), ReadResult::NeedMore);
  EXPECT_EQ(reader.LastInput(), SocketBase::Input::Ended);
}

TEST(SelectTest, WaitsOnMoreSocketsThanTheClassicLimit) {
  if (!Tessel::Testing::Net::AllowHandles(2400)) GTEST_SKIP() << "too few descriptors allowed";

  std::vector<std::unique_ptr<Pair>> pairs;
  SocketList servers;
  for (int i = 0; i < 1100; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    servers.push_back(pairs.back()->server);
  }
  // Only the last socket, far beyond the first 1024, becomes readable.
  ASSERT_EQ(pairs.back()->client->Send("x", 1), 1);
  // The call shrinks the list it is given, so it works on a copy and `servers` stays whole for
  // later.
  SocketList readable = servers;
  ASSERT_EQ(SelectRead(readable, 10000000), 1);
  ASSERT_EQ(readable.size(), 1u);
  EXPECT_EQ(readable[0], servers.back());

  readable = servers;
  SocketList writable{pairs.front()->client};
  SocketList failed = servers;
  // The result adds up the lists: one readable, one writable, none failed. The byte sent above was
  // never received, so its socket is still readable.
  EXPECT_EQ(Select(&readable, &writable, &failed), 2);
  EXPECT_EQ(readable.size(), 1u);
  EXPECT_EQ(writable.size(), 1u);
  EXPECT_TRUE(failed.empty());

  // Nothing was sent to the first pair's server, so the wait runs out, returns 0 and empties the
  // list.
  SocketList quiet{pairs.front()->server};
  EXPECT_EQ(SelectRead(quiet, 1000), 0);
  EXPECT_TRUE(quiet.empty());
}

}  // namespace
}  // namespace Tessel::Socket
