/*
 * Pins the RPC wire format over real loopback sockets, in both directions. Frames built by the
 * serializer and write transport are compared with literal bytes, and hand-made or captured bytes
 * are fed to a read transport, whose result codes, decoded fields and held memory are checked.
 * Pair supplies the sockets, and FrameBytes turns a write into a string that another Pair can send
 * in pieces or joined to other frames. A reader is driven in a fixed order: Read until
 * MessageReady, Deserialize, then Reset before the next frame. The last tests cover the reserved
 * method names and the publication payload, which need no socket.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessel/rpc/rpc_data.h"
#include "tessel/rpc/rpc_transport.h"
#include "tessel/socket/select.h"
#include "tessel/socket/socket.h"
#include "tessel/testing/threads.h"

namespace Tessel::Rpc {
namespace {

using Socket::ReadResult;

// A connected loopback pair; the reading end does not block.
struct Pair {
  // Port 0 lets the system pick a free port, which is read back for the connect. Connecting before
  // Accept works on one thread because the listen backlog completes the handshake. The checks are
  // EXPECT because ASSERT returns from the function, which a constructor does not permit.
  Pair() {
    EXPECT_TRUE(listener.Create());
    EXPECT_TRUE(listener.Bind(Socket::SocketAddress("127.0.0.1", 0)));
    EXPECT_TRUE(listener.Listen(1));
    writer = std::make_shared<Socket::TcpClientSocket>();
    EXPECT_TRUE(writer->Create());
    EXPECT_TRUE(writer->Connect(Socket::SocketAddress("127.0.0.1", listener.Local()->Port())));
    reader = listener.Accept();
    EXPECT_TRUE(reader && reader->SetBlocking(false));
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(writer->Send(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
  }
  // Bytes that arrived, read until `count` are there.
  std::string Receive(size_t count) {
    std::string bytes;
    // The outcome of the wait is ignored: if too little arrives, the short string fails the
    // caller's comparison. A read may also take more than `count` bytes, so surplus bytes already
    // there show up as well.
    Tessel::Testing::Eventually([&] {
      char buffer[4096];
      int64_t n = reader->Receive(buffer, sizeof buffer);
      if (n > 0) bytes.append(buffer, static_cast<size_t>(n));
      return bytes.size() >= count;
    });
    return bytes;
  }
  // Reads until the transport has a result other than NeedMore.
  static ReadResult ReadWhole(RpcReadTransport& transport) {
    ReadResult result = ReadResult::NeedMore;
    // The predicate stores each result, so the one that ended the wait is returned. If the wait
    // gives up, that is NeedMore, which the callers' comparisons reject.
    Tessel::Testing::Eventually(
        [&] { return (result = transport.Read()) != ReadResult::NeedMore; });
    return result;
  }

  Socket::TcpServerSocket listener;
  std::shared_ptr<Socket::TcpClientSocket> writer;
  std::shared_ptr<Socket::TcpSocket> reader;
};

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  // The bytes must be unsigned: as a signed char 0xAB is negative, and the shift would give a
  // negative index. Unsigned, it gives 10 and 11, hence "AB".
  for (unsigned char c : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

TEST(RpcFrameTest, FramesAreWrittenByteForByte) {
  Pair pair;
  auto transport = std::make_shared<RpcWriteTransport>(pair.writer);
  RpcSerializer serializer;

  serializer.Serialize(std::make_shared<RpcRequest>(0x01020304, "ab", std::string("\0x", 2)),
                       transport);
  ASSERT_TRUE(transport->Flush());
  // The fixed fields take 16 bytes, so a two-byte method and a two-byte payload make 20. The id
  // 0x01020304 shows that integers go out high byte first.
  EXPECT_EQ(Hex(pair.Receive(20)), "AB 00 01 01 02 03 04 00 00 00 02 61 62 00 00 00 02 00 78 BA");

  serializer.Serialize(std::make_shared<RpcResponse>(7, "", "", RpcStatus::HandlerException),
                       transport);
  ASSERT_TRUE(transport->Flush());
  // A response carries its status as the last payload byte, counted in the length: the empty
  // payload is announced as 1 and followed by 05.
  EXPECT_EQ(Hex(pair.Receive(17)), "AB 00 00 00 00 00 07 00 00 00 00 00 00 00 01 05 BA");

  transport->WriteHeartbeat();
  ASSERT_TRUE(transport->Flush());
  EXPECT_EQ(Hex(pair.Receive(16)), "AB 00 02 00 00 00 00 00 00 00 00 00 00 00 00 BA");
}

// The bytes a write transport produces.
std::string FrameBytes(const std::function<void(RpcWriteTransport&)>& write) {
  Pair pair;
  RpcWriteTransport transport(pair.writer);
  write(transport);
  EXPECT_TRUE(transport.Flush());
  // Size is read after Flush, so this relies on it still giving the length of the frame just sent.
  return pair.Receive(transport.Size());
}

TEST(RpcFrameTest, AFrameSplitAtEveryByteIsReassembled) {
  const std::string payload("pay\0load", 8);
  const std::string frame = FrameBytes(
      [&](RpcWriteTransport& t) { t.Write(true, 42, "method", payload.data(), payload.size()); });

  Pair pair;
  auto in = std::make_shared<RpcReadTransport>(pair.reader);
  // The frame has 16 + 6 + 8 = 30 bytes, so the first 29 reads must ask for more and the last must
  // complete it. Waiting for readability before each Read ensures that the byte has arrived. The
  // list is rebuilt each time because SelectRead leaves only the ready sockets in it.
  for (size_t i = 0; i < frame.size(); ++i) {
    pair.Send(frame.substr(i, 1));
    Socket::SocketList readable{pair.reader};
    ASSERT_EQ(Socket::SelectRead(readable, 10000000), 1);
    ReadResult result = in->Read();
    ASSERT_EQ(result, i + 1 < frame.size() ? ReadResult::NeedMore : ReadResult::MessageReady)
        << "after byte " << i;
  }
  auto data = RpcSerializer().Deserialize(in);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->isRequest);
  EXPECT_EQ(data->id, 42u);
  EXPECT_EQ(data->method, "method");
  EXPECT_EQ(data->payload, payload);
}

TEST(RpcFrameTest, TwoFramesInOneReadAreTakenOneByOne) {
  const uint8_t ok = 0;
  const std::string empty = FrameBytes([](RpcWriteTransport& t) { t.Write(true, 1, "", "", 0); });
  EXPECT_EQ(empty.size(), 16u) << "an empty request is 16 bytes";
  Pair pair;
  pair.Send(empty + FrameBytes([&](RpcWriteTransport& t) { t.Write(false, 2, "m", "r", 1, &ok); }));

  RpcSerializer serializer;
  auto in = std::make_shared<RpcReadTransport>(pair.reader);
  ASSERT_EQ(Pair::ReadWhole(*in), ReadResult::MessageReady);
  auto first = serializer.Deserialize(in);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isRequest);
  EXPECT_EQ(first->method, "");
  EXPECT_EQ(first->payload, "");
  // Reset gives up the first frame but must keep whatever was already read of the second, since
  // both were sent at once and those bytes will not come again.
  in->Reset();
  ASSERT_EQ(Pair::ReadWhole(*in), ReadResult::MessageReady);
  auto second = std::dynamic_pointer_cast<RpcResponse>(serializer.Deserialize(in));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 2u);
  // The payload is "r" alone: the status byte that travelled behind it has been split off into
  // `status`.
  EXPECT_EQ(second->payload, "r");
  EXPECT_EQ(second->status, RpcStatus::Success);
  in->Reset();
  EXPECT_EQ(in->Read(), ReadResult::NeedMore);
  EXPECT_FALSE(serializer.Deserialize(in)) << "no complete frame";
}

TEST(RpcFrameTest, HeartbeatsAreConsumed) {
  Pair pair;
  pair.Send(std::string("\xAB\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xBA", 16));
  auto in = std::make_shared<RpcReadTransport>(pair.reader);
  EXPECT_EQ(Pair::ReadWhole(*in), ReadResult::HeartbeatFrame);
}

TEST(RpcFrameTest, BrokenFramesAreStreamErrors) {
  // The start of a request with id 1, up to where the method length begins. Several cases stop
  // right after the offending field, so the error must come from that field and not from waiting
  // for the rest. The method length 0x00010001 is 65537, one more than the default limit allows.
  const std::string head("\xAB\x00\x01\x00\x00\x00\x01", 7);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"start mark", std::string("\xAC\x00", 2)},
      {"reserved byte", std::string("\xAB\x01", 2)},
      {"end mark", head + std::string("\0\0\0\0\0\0\0\0\xBB", 9)},
      {"response without status",
       std::string("\xAB\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00", 15)},
      {"method over the bound", head + std::string("\x00\x01\x00\x01", 4)},
      {"payload over the bound", head + std::string("\0\0\0\0\x01\x00\x00\x01", 8)},
      // Statuses that no peer sends: local only, or none at all.
      {"status Timeout", std::string("\xAB\x00\x00\0\0\0\x01\0\0\0\0\0\0\0\x01\x02\xBA", 17)},
      {"status SendFailed", std::string("\xAB\x00\x00\0\0\0\x01\0\0\0\0\0\0\0\x01\x03\xBA", 17)},
      {"status 7", std::string("\xAB\x00\x00\0\0\0\x01\0\0\0\0\0\0\0\x02r\x07\xBA", 18)},
  };
  for (const auto& c : cases) {
    // A new connection for each case keeps unread bytes of one broken frame out of the next.
    Pair pair;
    pair.Send(c.bytes);
    RpcReadTransport in(pair.reader);
    EXPECT_EQ(Pair::ReadWhole(in), ReadResult::StreamError) << c.what;
  }
}

TEST(RpcFrameTest, AnnouncedLengthsAllocateOnlyWhatArrives) {
  Pair pair;
  // The largest payload the format allows, announced but never sent.
  pair.Send(std::string("\xAB\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\xFF\xFF\xFF\xF0", 15) +
            "some bytes");
  // The payload limit is raised to the field's maximum so that the announced 0xFFFFFFF0 is
  // accepted. Otherwise the length would be refused and nothing would be learned about allocation.
  RpcReadTransport in(pair.reader, FrameLimits{64, 0xFFFFFFFF});
  for (int i = 0; i < 100; ++i) ASSERT_EQ(in.Read(), ReadResult::NeedMore);
  EXPECT_LT(in.HeldBytes(), 4096u);
  pair.writer->Close();
  EXPECT_EQ(in.Read(), ReadResult::NeedMore) << "an orderly close is seen by the endpoint";

  // The largest method the default limits allow, announced with a header
  // alone (what a crowd of idle connections costs), then sent in part.
  Pair method;
  method.Send(std::string("\xAB\x00\x01\x00\x00\x00\x01\x00\x01\x00\x00", 11));
  RpcReadTransport header(method.reader);
  ASSERT_TRUE(Tessel::Testing::Eventually([&] {
    header.Read();
    return header.HeldBytes() > 0;  // the header is read: the method begins
  }));
  // The method is announced as 0x00010000, 65536 bytes, so a buffer sized from the header would
  // far exceed this bound.
  EXPECT_LT(header.HeldBytes(), 1024u);
  method.Send(std::string(10000, 'm'));
  ASSERT_TRUE(Tessel::Testing::Eventually([&] {
    header.Read();
    return header.HeldBytes() >= 10000;
  }));
  // Twice the received bytes leaves room for a buffer that grows by doubling, yet 21024 is still
  // well below the announced 65536.
  EXPECT_LT(header.HeldBytes(), 2 * 10000u + 1024u);
}

TEST(RpcFrameTest, LengthsBeyondTheirFieldsAreRefusedNotCut) {
  Pair pair;
  RpcWriteTransport transport(pair.writer);
  const char byte = 'x';
  const uint8_t ok = 0;
  // The lengths are looked at before any byte is: one stands for 4 GiB.
  transport.Write(true, 1, "m", &byte, size_t{1} << 32);
  // Cut to 32 bits, a length of 2^32 would become 0 and a well-formed but empty request would go
  // out. The refusal surfaces in Flush. The shift needs a 64-bit size_t.
  EXPECT_FALSE(transport.Flush());
  EXPECT_EQ(transport.Size(), 0u);
  // With its status byte, a response payload one short of 4 GiB does not fit.
  transport.Write(false, 2, "m", &byte, (size_t{1} << 32) - 1, &ok);
  // 4294967295 payload bytes plus one for the status make 2^32, one more than the length field can
  // hold.
  EXPECT_FALSE(transport.Flush());
  // A refused write must not spoil the transport: the next frame, 16 + 1 + 1 = 18 bytes, goes out
  // alone.
  transport.Write(true, 3, "m", "p", 1);
  ASSERT_TRUE(transport.Flush());
  EXPECT_EQ(pair.Receive(transport.Size()).size(), 18u) << "only the frame that fits went out";
}

TEST(RpcFrameTest, SerializerIgnoresOtherTransports) {
  Pair pair;
  struct Other : Socket::WriteTransportBase {
    using WriteTransportBase::WriteTransportBase;
  };
  // Serialize accepts the base transport type, so a transport that is not an RpcWriteTransport can
  // reach it; nothing may be written to it then.
  auto other = std::make_shared<Other>(pair.writer);
  RpcSerializer().Serialize(std::make_shared<RpcRequest>(1, "m", "p"), other);
  EXPECT_EQ(other->Size(), 0u);
}

TEST(RpcNamesTest, ReservedNames) {
  // Peers match these names as literal bytes, so a changed constant would stop them from
  // understanding each other.
  EXPECT_EQ(PublishPrefix, "$$##**PUBLISH$$##**");
  EXPECT_EQ(RemotePublishMethod, "$$##**REMOTE_PUBLISH");
  EXPECT_EQ(SubscribeMethod, "$$##**SUBSCRIBE");
  EXPECT_EQ(UnsubscribeMethod, "$$##**UNSUBSCRIBE");
  struct Case {
    std::string method;
    std::string topic;
  } cases[] = {
      {PublishMethodName("news"), "news"},
      {PublishMethodName("a.b/c d"), "a.b/c d"},
      {PublishPrefix, ""},
      {SubscribeMethod, ""},
      {PublishMethodName("x" + Marker + "y"), ""},
      {"PUBLISH$$##**news", "news"},
      {"plain", ""},
  };
  // An empty topic means that the name is not a usable publication. That includes a topic holding
  // the marker itself, while a name lacking only the leading marker still yields its topic.
  for (const auto& c : cases) EXPECT_EQ(TopicFromPublishName(c.method), c.topic) << c.method;
}

TEST(RpcNamesTest, PublicationPayloads) {
  // The message holds a zero byte of its own, so decoding must split at the first zero only, the
  // one that ends the topic.
  Publication full{"topic", true, std::string("m\0sg", 4)};
  auto decoded = DecodePublication(EncodePublication(full));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->topic, "topic");
  EXPECT_TRUE(decoded->retain);
  EXPECT_EQ(decoded->message, full.message);

  // With nothing after the separator, the retain flag defaults to false and the message is empty.
  decoded = DecodePublication(std::string("t\0", 2));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->topic, "t");
  EXPECT_FALSE(decoded->retain);
  EXPECT_EQ(decoded->message, "");

  // A flag byte of 7 counts as set, not just 1.
  decoded = DecodePublication(std::string("t\0\x07", 3));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->retain);
  EXPECT_FALSE(DecodePublication("no zero byte"));
}

}  // namespace
}  // namespace Tessel::Rpc
