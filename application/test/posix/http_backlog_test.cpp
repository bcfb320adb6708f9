// What only POSIX systems let a test read of a listening socket.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "http_subsystems.h"
#include "tessel/testing/helpers.h"

namespace Tessel {
namespace {

// Starts the fixture's HTTP server, asks ss for the socket listening on port_, and compares the
// backlog it reports with the kernel's limit in somaxconn.
TEST_F(CrowServerTest, ListensWithTheSystemsLargestBacklog) {
  Start();
  FILE* ss = popen(("ss -Hltn 'sport = :" + std::to_string(port_) + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(ss, nullptr);
  char line[512] = {};
  const bool listed = fgets(line, sizeof line, ss) != nullptr;
  pclose(ss);
  // With no ss installed the shell prints only to the discarded stderr, so fgets finds nothing.
  if (!listed) GTEST_SKIP() << "ss from iproute2 is needed to read a backlog";
  std::istringstream fields(line);
  std::string state;
  int queued = 0, backlog = 0;
  // For a listening socket the second number, Send-Q, is the backlog.
  fields >> state >> queued >> backlog;
  EXPECT_EQ(backlog, std::stoi(Testing::ReadFile("/proc/sys/net/core/somaxconn")));
}

}  // namespace
}  // namespace Tessel
