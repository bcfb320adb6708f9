// The POSIX half of the process facts: /proc. Only what differs from the
// Windows half lives here.
#include "system/impl/proc.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace Tessel::Impl {

namespace {

constexpr char kDeleted[] = " (deleted)";

// The link's target as the system shows it.
std::string ReadLink(const std::string& link) {
  std::vector<char> buffer(1024);
  for (;;) {
    ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

std::string ExecutablePath(int32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string path = ReadLink(link);
  // An update replaces a running program's file: the process still runs the
  // program of that name. A file really named so is the link's own target.
  const size_t suffix = sizeof kDeleted - 1;
  if (path.size() > suffix && path.compare(path.size() - suffix, suffix, kDeleted) == 0 &&
      !SameFile(path, link)) {
    path.resize(path.size() - suffix);
  }
  return path;
}

std::string CommandName(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(in, argv0, '\0');
  auto slash = argv0.rfind('/');
  return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

std::string KernelCommandName(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

bool ProcessExists(int32_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

std::optional<uint64_t> StartTicks(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // "pid (comm) state ppid ...": comm may hold anything, ")" included.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  if (state.empty() || state == "Z" || state == "X") return std::nullopt;
  // starttime is the 22nd field; state was the 3rd.
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  uint64_t ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

}  // namespace Tessel::Impl
