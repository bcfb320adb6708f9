// Arbitrary bytes through a socket pair into the RPC frame reader and the
// serializer. The first byte picks how the rest is cut into writes, so
// resumption at every field boundary is exercised.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tessel/rpc/rpc_transport.h"
#include "tessel/socket/socket.h"

namespace {

using Tessel::Rpc::RpcReadTransport;
using Tessel::Rpc::RpcSerializer;
using Tessel::Socket::ReadResult;

struct SocketPair {
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
    writer = fds[1];
    const unsigned char noPeer[16] = {};
    reader = std::make_shared<Tessel::Socket::TcpSocket>(fds[0], noPeer);
  }
  ~SocketPair() { close(writer); }
  int writer;
  std::shared_ptr<Tessel::Socket::TcpSocket> reader;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 32;
  ++data;
  --size;

  SocketPair pair;
  // Small bounds so that oversized announcements are reached too.
  auto reader =
      std::make_shared<RpcReadTransport>(pair.reader, Tessel::Rpc::FrameLimits{4096, 1 << 20});
  RpcSerializer serializer;
  size_t offset = 0;
  int idle = 0;
  while (true) {
    if (offset < size) {
      const size_t n = size - offset < piece ? size - offset : piece;
      const ssize_t written = write(pair.writer, data + offset, n);
      if (written > 0) offset += static_cast<size_t>(written);
    }
    ReadResult result = reader->Read();
    if (result == ReadResult::StreamError) break;
    if (result == ReadResult::NeedMore) {
      // A NeedMore right after a frame may not have asked the socket, found
      // empty before; the next Read asks. Two in a row with everything
      // written: the rest will never come.
      if (offset >= size && ++idle > 1) break;
      continue;
    }
    idle = 0;
    if (result == ReadResult::MessageReady && !serializer.Deserialize(reader)) {
      abort();  // a complete frame always decodes
    }
    reader->Reset();
  }
  return 0;
}
