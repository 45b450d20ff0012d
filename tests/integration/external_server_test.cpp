// The fixture that starts the suite's external peers, when another process holds
// the port it chose (as a suite running beside this one may).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixtures/external_server.hpp"

namespace corvane::testing {
namespace {

TEST(ExternalServer, StartsAgainOnAnotherPortWhenItsPortIsTaken) {
  if (!ExternalServer::installed("python3")) GTEST_SKIP() << "python3 is not installed";
  int calls = 0;
  uint16_t taken = 0;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  {
    ExternalServer server([&](uint16_t port) {
      if (calls++ == 0) {  // someone else listens there first
        taken = port;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
      }
      return pythonServer("h2_test_server.py")(port);
    });
    EXPECT_EQ(calls, 2);
    EXPECT_NE(server.port(), taken);
  }
  ::close(listener);
}

}  // namespace
}  // namespace corvane::testing
