// The POSIX half of the test support's thread names: /proc.
#include "tessel/testing/threads.h"

#include <dirent.h>
#include <pthread.h>

#include <fstream>

namespace Tessel::Testing {

std::string CurrentThreadName() {
  // Room for Linux's 15 bytes and the terminating zero.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

int ThreadsNamed(const std::string& name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    // A thread that ended since the listing has no readable comm file and is not counted. getline
    // drops the newline, so the comparison is exact. -1 means the list itself could not be opened.
    if (std::getline(comm, line) && line == name) ++count;
  }
  closedir(tasks);
  return count;
}

}  // namespace Tessel::Testing
