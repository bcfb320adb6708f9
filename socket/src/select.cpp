/*
 * Waits on lists of sockets in the manner of the classic select call: the lists go in full and
 * come back holding only the ready sockets. Select and SelectRead describe each list as a Watch;
 * Wait turns them into one poll set and then walks the lists again in the same order to match
 * results by position. On an error the lists stay as they were.
 */
#include "tessel/socket/select.h"

#include "poller.h"

namespace Tessel::Socket {
namespace {

constexpr short kReadable = POLLIN | POLLHUP | POLLERR | POLLNVAL;

// `events` is what poll is asked for, `readyOn` what counts as ready. They differ because poll
// reports hang-ups and errors unasked.
struct Watch {
  SocketList* list;
  short events;
  short readyOn;
};

// Builds one poll entry per listed socket, waits, and keeps the ready ones.
int Wait(Watch* watches, size_t watchCount, int64_t timeoutUs) {
  std::vector<pollfd> fds;
  for (size_t w = 0; w < watchCount; ++w) {
    if (!watches[w].list) continue;
    for (const auto& socket : *watches[w].list) {
      // A closed socket is left for its owner to notice as ready.
      const auto handle = socket && socket->IsValid()
                              ? static_cast<Native::Handle>(socket->GetHandle())
                              : Native::kNone;
      fds.push_back(Native::Entry(handle, watches[w].events));
    }
  }
  int result = PollFor(fds, timeoutUs);
  if (result < 0) return result;
  int ready = 0;
  size_t next = 0;
  for (size_t w = 0; w < watchCount; ++w) {
    if (!watches[w].list) continue;
    SocketList kept;
    for (const auto& socket : *watches[w].list) {
      const pollfd& entry = fds[next++];
      // A closed socket gets no result from poll. It is kept in a readable list and dropped from
      // the others, so the count returned can be above 0 even after a time-out.
      if (entry.fd == Native::Entry(Native::kNone, 0).fd ? watches[w].readyOn == kReadable
                                                         : (entry.revents & watches[w].readyOn)) {
        kept.push_back(socket);
      }
    }
    // A socket ready in two lists counts twice.
    ready += static_cast<int>(kept.size());
    *watches[w].list = std::move(kept);
  }
  return ready;
}

}  // namespace

int Select(SocketList* readable, SocketList* writable, SocketList* failed) {
  Watch watches[] = {{readable, POLLIN, kReadable},
                     {writable, POLLOUT, POLLOUT | POLLERR | POLLHUP},
                     {failed, 0, POLLERR | POLLHUP | POLLNVAL}};
  return Wait(watches, 3, -1);
}

int SelectRead(SocketList& sockets, int64_t timeoutMicroseconds) {
  Watch watch{&sockets, POLLIN, kReadable};
  // PollFor takes a negative time-out as no limit; here it becomes a look without waiting.
  return Wait(&watch, 1, timeoutMicroseconds < 0 ? 0 : timeoutMicroseconds);
}

}  // namespace Tessel::Socket
