// The POSIX half of the flasher simulator's platform: the descriptors it was
// started with, a page fetched from a local server and an end by a signal.
// Only what differs from the Windows half lives here.
#include "flasher_platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace FlasherSim {
namespace {

// The status of a plain HTTP/1.0 GET from 127.0.0.1, or 0.
int Get(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd == -1) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[512];
      ssize_t n;
      while (answer.size() < 12 && (n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  // "HTTP/1.1 404 ..."
  return answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

// The descriptors open right now, in ascending order, as "fds 0 1 2".
std::string OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "fds";
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string line = "fds";
  for (int fd : fds) line += " " + std::to_string(fd);
  return line;
}

}  // namespace

std::string SelfPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

Platform::Platform() : inherited_(OpenDescriptors()) {}

void Platform::EndStarter() { kill(getppid(), SIGKILL); }

void Platform::Record(const Settings& settings, const std::string& record) {
  std::string fdRecord = Text(settings, "fd_record", "FLASHER_FD_RECORD");
  if (!fdRecord.empty()) std::ofstream(fdRecord, std::ios::app) << inherited_ << "\n";

  std::string get = Text(settings, "get", "FLASHER_GET");
  if (!get.empty() && !record.empty()) {
    const size_t slash = get.find('/');
    const std::string path = slash == std::string::npos ? "/" : get.substr(slash);
    const int status = Get(std::atoi(get.substr(0, slash).c_str()), path);
    std::ofstream(record, std::ios::app) << "GET " << path << " " << status << "\n";
  }
}

void Platform::Finish(const Settings& settings) {
  const std::string text = Text(settings, "signal", "FLASHER_SIGNAL");
  const int sig = std::atoi(text.c_str());
  if (sig > 0) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
}

}  // namespace FlasherSim
