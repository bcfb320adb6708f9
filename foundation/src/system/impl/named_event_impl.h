// The named event over an abstract Unix socket: the system frees the name
// when the holding process ends, a signal is a connection, and only the
// holder accepts.
#pragma once

#include <string>

namespace Tessel {

class NamedEventImpl {
 public:
  // -1 when the name is taken or cannot be bound.
  static int Bind(const std::string& name);
  static bool Signal(const std::string& name);

  explicit NamedEventImpl(int listener);
  ~NamedEventImpl();
  NamedEventImpl(const NamedEventImpl&) = delete;
  NamedEventImpl& operator=(const NamedEventImpl&) = delete;

  bool Wait();
  void Interrupt();

 private:
  int listener_;
  int interrupt_;
};

}  // namespace Tessel
