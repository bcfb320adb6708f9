// A machine-wide named event: one process holds a name at a time and loses
// it when it ends, however it ends; any local process may signal the
// holder, and only the holder waits for those signals.
#pragma once

#include <memory>
#include <string>

namespace Tessel {

class NamedEventImpl;

class NamedEvent {
 public:
  // The event, held by this process; null when another process holds the
  // name (or it cannot be taken).
  static std::unique_ptr<NamedEvent> Create(const std::string& name);
  // Signals the holder of `name`; false when nobody holds it.
  static bool Signal(const std::string& name);

  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Blocks until a signal arrives (true) or Interrupt is called (false).
  // Each signal is seen once.
  bool Wait();
  // Makes the current Wait, or else the next one, return false.
  void Interrupt();

 private:
  explicit NamedEvent(std::unique_ptr<NamedEventImpl> impl);

  std::unique_ptr<NamedEventImpl> impl_;
};

}  // namespace Tessel
