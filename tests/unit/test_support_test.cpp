// The promises of the shared test helpers that other tests build on.
#include "support/helpers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

TEST(ClosedPort, RefusesConnectionsAndNoServerCanTakeItMeanwhile) {
    const testsupport::ClosedPort closed;
    EXPECT_LT(closed.port(), 32768) << "below the ephemeral range";
    EXPECT_EQ(closed.url(), "http://127.0.0.1:" + std::to_string(closed.port()));

    const sockaddr_in addr = loopback(closed.port());
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    EXPECT_NE(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(client);

    // A test server binds with SO_REUSEADDR, as most servers do; a port that was merely closed
    // would let it in, and the "dead" URL would suddenly answer.
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    const int on = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_NE(::bind(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(server);
}

} // namespace

TEST(ChildProcess, ATestThatLeavesEarlyLeavesNoProcessBehind) {
    pid_t shell = 0;
    {
        // A child that would ignore a polite SIGTERM.
        testsupport::ChildProcess child("/bin/sh", {"-c", "trap '' TERM; sleep 60 & wait"});
        shell = child.pid();
        ASSERT_EQ(::kill(shell, 0), 0);
    } // where a failed ASSERT in a test returns to
    EXPECT_EQ(::kill(shell, 0), -1) << "killed and reaped";
}
