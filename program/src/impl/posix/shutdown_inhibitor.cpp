// The POSIX half of ShutdownInhibitor: a logind inhibitor lock taken over
// the system bus with sd-bus. Only what differs from the Windows half lives
// here.
#include "shutdown_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <string>

#include "tessel/foundation/log.h"
#include "tessel/sys/posix.h"  // UniqueFd, ErrnoError, LastErrno

namespace {

// Long enough for a busy logind, short enough not to hold up a flash that
// would go on without the lock anyway.
constexpr uint64_t kCallLimitUsec = 5'000'000;

// The lock's descriptor (logind holds it off until it is closed), or why
// there is none.
Tessel::Sys::UniqueFd TakeLock(std::string& why) {
  sd_bus* bus = nullptr;
  // DBUS_SYSTEM_BUS_ADDRESS, when set, names the bus.
  int result = sd_bus_open_system(&bus);
  if (result < 0) {
    why = "no system bus: " + Tessel::Sys::ErrnoError(-result).message();
    return {};
  }
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  // (SD_BUS_ERROR_NULL is a C compound literal.)
  sd_bus_error error{};
  Tessel::Sys::UniqueFd lock;
  result = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1",
                                          "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", "Inhibit");
  if (result >= 0) {
    result = sd_bus_message_append(call, "ssss", "sleep:shutdown", "SSDUpdate",
                                   ShutdownInhibitor::kReason, "block");
  }
  if (result >= 0) result = sd_bus_call(bus, call, kCallLimitUsec, &error, &reply);
  int fd = -1;
  if (result >= 0) result = sd_bus_message_read(reply, "h", &fd);
  if (result >= 0) {
    // The reply owns its descriptor.
    lock = Tessel::Sys::UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!lock) why = "cannot keep the lock: " + Tessel::Sys::LastErrno().message();
  } else if (sd_bus_error_is_set(&error)) {
    why = error.message ? error.message : error.name;
  } else {
    why = Tessel::Sys::ErrnoError(-result).message();
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return lock;
}

}  // namespace

class ShutdownInhibitorImpl {
 public:
  Tessel::Sys::UniqueFd lock;
};

ShutdownInhibitor::ShutdownInhibitor() : impl_(std::make_unique<ShutdownInhibitorImpl>()) {
  std::string why;
  impl_->lock = TakeLock(why);
  if (!impl_->lock) {
    TESSEL_LOG(1) << "sleep and shutdown are not held off while the flasher runs (" << why << ")";
  }
}

ShutdownInhibitor::~ShutdownInhibitor() = default;

// logind's own list names the program; the pid is not needed here.
void ShutdownInhibitor::SetFlasher(int32_t) {}
