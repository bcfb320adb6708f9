// What every POSIX half needs: errno as std::error_code, calls retried when
// a signal interrupts them, descriptors that close themselves, and whether a
// privileged copy may trust a file's owner and mode. Include from POSIX
// halves only.
//
//   const ssize_t n = Sys::RetryOnEintr([&] { return read(fd.Get(), buffer, size); });
//   if (n < 0) return Sys::LastErrno();
//
// Threading: any thread; LastErrno reads the calling thread's errno.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "tessel/sys/status.h"

namespace Tessel::Sys {

inline std::error_code ErrnoError(int error) {
  return error == 0 ? std::error_code() : std::error_code(error, std::system_category());
}
inline std::error_code LastErrno() { return ErrnoError(errno); }

// Calls `call` again for as long as it fails (-1) with EINTR; its last result.
template <class Call>
auto RetryOnEintr(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// A file descriptor closed with its owner; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    // Not retried on EINTR: Linux has closed the descriptor by then.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Whether a privileged copy may trust an object with this owner and mode
// (tessel/sys/trust.h): root's, and writable by neither its group nor
// others. The reason reads after the object's name and "is": "owned by uid
// 1000, not root", "writable by group and others".
Status CheckTrustedOwner(uid_t owner, mode_t mode);

}  // namespace Tessel::Sys
