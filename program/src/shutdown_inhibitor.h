// Keeps the machine from sleeping, logging off or shutting down while the
// flasher writes: a firmware write cut short can leave the drive unusable.
// Held for exactly the flasher's lifetime:
//
//   {
//     ShutdownInhibitor inhibitor;  // just before the flasher starts
//     flasher.Start(dir, file, [&](int32_t pid) { inhibitor.SetFlasher(pid); });
//     flasher.Wait();
//   }                               // released as soon as it has ended
//
// On Windows: the system is kept awake (a per-thread state), and a hidden
// top-level window of class kWindowClass refuses to end the session and
// gives Windows kReason to show; a forced end of the session is logged at
// once with the flasher's process id. On Linux: a logind inhibitor lock
// ("sleep:shutdown", mode "block", who "SSDUpdate", why kReason) taken over
// the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set).
//
// Threading: made and destroyed on the thread that waits for the flasher
// (Windows keeps the awake state per thread); SetFlasher from any thread.
// Errors: nothing is thrown; what cannot be taken is logged in one line and
// the flash goes on without it.
#pragma once

#include <cstdint>
#include <memory>

class ShutdownInhibitorImpl;

class ShutdownInhibitor {
 public:
  // What a user is told about the program that holds shutdown off.
  static constexpr const char* kReason =
      "The SSD's firmware is being updated. Do not turn off the computer.";
  // The hidden window's class, on Windows.
  static constexpr const wchar_t* kWindowClass = L"SSDUpdateFlashInProgress";

  ShutdownInhibitor();
  ~ShutdownInhibitor();
  ShutdownInhibitor(const ShutdownInhibitor&) = delete;
  ShutdownInhibitor& operator=(const ShutdownInhibitor&) = delete;

  // The flasher's process id, for the log.
  void SetFlasher(int32_t pid);

 private:
  std::unique_ptr<ShutdownInhibitorImpl> impl_;
};
