// The POSIX half of the process facts: getpid and pthread names.
#include "tessel/sys/process.h"

#include <pthread.h>
#include <unistd.h>

#include <string>

namespace Tessel::Sys {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

void NameThisThread(std::string_view name) {
  constexpr size_t kMaxNameBytes = 15;
  pthread_setname_np(pthread_self(), std::string(name.substr(0, kMaxNameBytes)).c_str());
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace Tessel::Sys
