// Stands in for the drive vendor's flasher during development and tests.
// It does nothing to any drive: it waits, then ends the way its settings say.
//
// Settings come from "<own path>.conf" (lines key=value) and can be
// overridden by the environment:
//   exit_code    FLASHER_EXIT_CODE    exit status (default 0)
//   duration_ms  FLASHER_DURATION_MS  how long to "flash" (default 0)
//   signal       FLASHER_SIGNAL       kill itself with this signal instead
//   record       FLASHER_RECORD       append the working directory here
//   until_file   FLASHER_UNTIL_FILE   "flash" until this file holds
//   until_text   FLASHER_UNTIL_TEXT   this text; duration_ms then bounds the wait
//   fd_record    FLASHER_FD_RECORD    append the descriptors it was started
//                                     with here, as one line "fds 0 1 2"
//   get          FLASHER_GET          "<port>/<path>": GET that path from
//                                     127.0.0.1 first and append "GET <path>
//                                     <status>" to the record (status 0: no
//                                     answer)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::map<std::string, std::string> ReadSettings(const std::string& file) {
  std::map<std::string, std::string> settings;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

std::string SelfPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string Text(const std::map<std::string, std::string>& settings, const char* key,
                 const char* env) {
  const char* text = std::getenv(env);
  return text ? text : (settings.count(key) ? settings.at(key) : "");
}

long Setting(const std::map<std::string, std::string>& settings, const char* key, const char* env,
             long fallback) {
  std::string value = Text(settings, key, env);
  if (value.empty()) return fallback;
  try {
    return std::stol(value);
  } catch (const std::exception&) {
    std::cerr << "flasher_sim: ignoring " << key << "=" << value << "\n";
    return fallback;
  }
}

bool Holds(const std::string& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return in.is_open() && contents.str().find(text) != std::string::npos;
}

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

// The descriptors open right now, in ascending order.
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace

int main() {
  // Before anything of ours is open.
  const std::vector<int> inherited = OpenDescriptors();
  auto settings = ReadSettings(SelfPath() + ".conf");
  long exitCode = Setting(settings, "exit_code", "FLASHER_EXIT_CODE", 0);
  long durationMs = Setting(settings, "duration_ms", "FLASHER_DURATION_MS", 0);
  long sig = Setting(settings, "signal", "FLASHER_SIGNAL", 0);

  const char* record = std::getenv("FLASHER_RECORD");
  if (record == nullptr && settings.count("record")) record = settings.at("record").c_str();
  if (record != nullptr) {
    char cwd[4096];
    std::ofstream(record, std::ios::app) << (getcwd(cwd, sizeof(cwd)) ? cwd : "?") << "\n";
  }

  std::string fdRecord = Text(settings, "fd_record", "FLASHER_FD_RECORD");
  if (!fdRecord.empty()) {
    std::ofstream out(fdRecord, std::ios::app);
    out << "fds";
    for (int fd : inherited) out << " " << fd;
    out << "\n";
  }

  std::string get = Text(settings, "get", "FLASHER_GET");
  if (!get.empty() && record != nullptr) {
    const size_t slash = get.find('/');
    const std::string path = slash == std::string::npos ? "/" : get.substr(slash);
    const int status = Get(std::atoi(get.substr(0, slash).c_str()), path);
    std::ofstream(record, std::ios::app) << "GET " << path << " " << status << "\n";
  }

  std::string untilFile = Text(settings, "until_file", "FLASHER_UNTIL_FILE");
  if (untilFile.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(durationMs));
  } else {
    std::string text = Text(settings, "until_text", "FLASHER_UNTIL_TEXT");
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs);
    while (!Holds(untilFile, text) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (sig > 0) {
    signal(static_cast<int>(sig), SIG_DFL);
    raise(static_cast<int>(sig));
  }
  return static_cast<int>(exitCode);
}
