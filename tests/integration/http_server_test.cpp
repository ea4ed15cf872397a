// The embedded server against clients that break the rules or hold on to it: refused requests
// get an answer and a closed connection, idle and slow sockets never lock the dashboard out,
// WebSocket frames are judged by their header, and upgraded sockets cost no thread.
#include "support/app_home.h"
#include "support/helpers.h"
#include "support/ws_client.h"
#include "web/app.h"
#include "web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

using namespace backend::web;
using namespace std::chrono_literals;

namespace {

// An app with a JSON route, an echo socket, and a route that answers only when told to.
class ServedApp {
  public:
    // Routes are registered before the server starts, and port 0 lets the kernel pick a free port,
    // which port() then reports. The limits come in by value because the constructor changes its
    // own copy before handing it to the server.
    explicit ServedApp(HttpLimits limits = {}) : app_("t", "0") {
        app_.route(
            "POST", "/json",
            [](Request& r, RequestContext&) {
                return Response::json({{"n", r.body.size()}});
            },
            RouteOptions{.body = BodyKind::Json, .max_body_bytes = 1024});
        app_.route("GET", "/health", [](Request&, RequestContext&) {
            return Response::json(nlohmann::ordered_json{{"status", "ok"}});
        });
        app_.route("GET", "/held", [this](Request&, RequestContext&) {
            // Both promises are single use. A second request to /held on the same ServedApp would
            // throw std::future_error here, so a test may ask for this route once.
            held_started_.set_value();
            release_.get_future().wait();
            return Response::json(nlohmann::ordered_json{{"held", true}});
        });
        app_.websocket("/ws", [](const Request&, std::shared_ptr<support::TextSocket> socket) {
            return std::make_shared<Echo>(std::move(socket));
        });
        // Overwrites whatever body limit the test passed in, so that field cannot be set through
        // the constructor argument. It is read after the routes are registered, so that their
        // RouteOptions can count.
        limits.max_body_bytes = app_.largest_body_limit();
        server_ = std::make_unique<ThreadedHttpServer>(
            [this](Request req, Respond respond) {
                app_.handle(std::move(req), std::move(respond));
            },
            "127.0.0.1", 0, limits);
        server_->start();
    }
    // A handler may still be blocked in /held when a test ends early. It is let go before stop(),
    // since a server that waits for its running handlers would otherwise never finish.
    ~ServedApp() {
        release();
        server_->stop();
    }
    int port() const { return server_->port(); }
    // Returns once the handler for /held is running, and blocks for good if nobody asks for that
    // route.
    void wait_until_held() { held_started_future_.wait(); }
    // Called by the test and again by the destructor. The flag makes the second call harmless,
    // because set_value on a satisfied promise throws. It is a plain bool, so both calls must come
    // from the same thread.
    void release() {
        if (!released_) release_.set_value();
        released_ = true;
    }

  private:
    // Holds a share of its socket and answers each message with an "echo:" prefix, which lets a
    // test tell a reply from the text it sent.
    struct Echo final : support::SocketSession {
        explicit Echo(std::shared_ptr<support::TextSocket> s) : socket(std::move(s)) {}
        void on_message(std::string text) override { socket->send_text("echo:" + text); }
        void on_closed() override {}
        std::shared_ptr<support::TextSocket> socket;
    };
    // Declared before app_, so the temporary home exists when the App is built and is removed only
    // after the App is gone.
    testsupport::TempAppHome home_;
    App app_;
    std::promise<void> held_started_;
    // Members are initialised in declaration order, so this line must stay below held_started_,
    // whose future it takes.
    std::shared_future<void> held_started_future_ = held_started_.get_future().share();
    std::promise<void> release_;
    bool released_ = false;
    // Declared last and therefore destroyed first: the server's handler uses app_ and the promises
    // above.
    std::unique_ptr<ThreadedHttpServer> server_;
};

int connect_from(int port, const char* source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The local port stays zero, which leaves the choice of an ephemeral port to the kernel.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error("bind");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect");
    return fd;
}

// True once the server has closed the socket (reads end), within `timeout`.
bool closed_by_server(int fd, std::chrono::milliseconds timeout = 10s) {
    // The deadline is fixed once, so a server that keeps sending data cannot stretch the wait
    // beyond the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        // Whatever arrives is thrown away. A response or a WebSocket ping still in the buffer is
        // read past until the end of the stream shows.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // closed.
        if (n <= 0) return true;
    }
}

// When closed is false, the deadline passed with the connection still open, and response holds
// what had arrived by then.
struct Exchange {
    std::string response;
    bool closed = false;
};

// Sends `request` on a fresh connection and reads until the server closes it or 10 s pass.
Exchange exchange(int port, const std::string& request) {
    // The server may answer and close before it has taken the whole request. MSG_NOSIGNAL turns a
    // write to such a socket into an error instead of a SIGPIPE, which would end the test process.
    const int fd = testsupport::open_connection(port);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    Exchange out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char buffer[8192];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 200 ms so that the loop condition looks at the deadline again even
        // when nothing arrives.
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            out.closed = true;
            break;
        }
        out.response.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Asks for the close itself, so exchange() returns as soon as the answer is out instead of waiting
// on a kept-alive connection.
std::string get_health() {
    return "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Linux lists one entry per thread of the process here. The server runs inside the test process,
// so its threads are counted too.
size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

} // namespace

TEST(HttpServer, RequestsThatBreakTheRulesAreAnsweredAndTheConnectionCloses) {
    ServedApp served;
    // Stops before the blank line that ends the headers, so that each case can append its own
    // framing headers and body.
    const std::string post =
        "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    // No request here asks for Connection: close, so the close checked below is the server's own
    // decision. Chunk sizes are hexadecimal: 100001 means 1,048,577 bytes, one more than 1 MiB,
    // and the string beside it has exactly that length.
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"a body above the largest limit, announced and never sent",
         post + "Content-Length: 33554432\r\n\r\n{", 413},
        {"a chunked body that grows past the limit",
         post + "Transfer-Encoding: chunked\r\n\r\n100001\r\n" + std::string(0x100001, 'x') +
             "\r\n0\r\n\r\n",
         413},
        {"a chunk size that is not hexadecimal",
         post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
        {"two equal lengths", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"two different lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", 400},
        {"a length beside chunked coding",
         post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
        {"a transfer coding that is not chunked", post + "Transfer-Encoding: gzip\r\n\r\n{}", 400},
        {"an address above the limit",
         "GET /health?q=" + std::string(16 * 1024, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         414},
        {"a header value above the limit",
         "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20 * 1024, 'a') +
             "\r\n\r\n",
         431},
        {"headers larger than all of them may be",
         "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(80 * 1024, 'a') +
             "\r\n\r\n",
         431},
        {"a request line that is not HTTP", "HELLO\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        const Exchange e = exchange(served.port(), c.request);
        EXPECT_EQ(testsupport::raw_status(e.response), c.status)
            << c.what << ": " << e.response.substr(0, 200);
        EXPECT_TRUE(e.closed) << c.what;
        // Even a request refused before it could reach a route must carry the JSON error body and
        // the security header.
        EXPECT_NE(e.response.find("\"detail\""), std::string::npos) << c.what;
        EXPECT_NE(e.response.find("X-Content-Type-Options: nosniff"), std::string::npos) << c.what;
    }
    // The client that waits to be told before it sends a body is told.
    const int fd = testsupport::open_connection(served.port());
    const std::string head = post + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Zero-filled and read with one byte to spare, so the buffer stays a terminated string.
    char interim[64] = {};
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0);
    ASSERT_GT(::recv(fd, interim, sizeof interim - 1, 0), 0);
    EXPECT_EQ(testsupport::raw_status(interim), 100);
    ::send(fd, "{}", 2, MSG_NOSIGNAL);
    ASSERT_GT(::poll(&p, 1, 10000), 0);
    char answer[512] = {};
    ASSERT_GT(::recv(fd, answer, sizeof answer - 1, 0), 0);
    EXPECT_EQ(testsupport::raw_status(answer), 200);
    ::close(fd);
    // And an ordinary request on the same server still works.
    EXPECT_EQ(testsupport::raw_status(exchange(served.port(), get_health()).response), 200);
}

TEST(HttpServer, IdleAndSlowSocketsNeverLockTheDashboardOut) {
    HttpLimits limits;
    // Forty sockets compete for eight places: twenty that say nothing and twenty that stop in the
    // middle of a header.
    limits.max_connections = 8;
    ServedApp served(limits);
    std::vector<int> holders;
    for (int i = 0; i < 20; ++i)
        holders.push_back(testsupport::open_connection(served.port()));
    for (int i = 0; i < 20; ++i) {
        const int fd = testsupport::open_connection(served.port());
        const std::string partial = "GET /health HTTP/1.1\r\nHost: 127.";
        ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
        holders.push_back(fd);
    }
    // Every newcomer makes room by closing the socket that waited longest.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(testsupport::raw_status(exchange(served.port(), get_health()).response), 200);
    size_t closed = 0;
    for (const int fd : holders) {
        // A closed socket is noticed at once, so the 50 ms are spent only on those still open.
        if (closed_by_server(fd, 50ms)) ++closed;
        ::close(fd);
    }
    // At most 8 of the 40 may survive, so at least 32 must have been closed. The health requests
    // needed places too, hence a lower bound and not an exact number.
    EXPECT_GE(closed, holders.size() - limits.max_connections);
}

TEST(HttpServer, AConnectionWithARequestInProgressIsNeverTheOneClosed) {
    HttpLimits limits;
    // The held request takes one of the two places, so the four health requests must take turns in
    // the other.
    limits.max_connections = 2;
    ServedApp served(limits);
    // exchange() blocks until the answer is complete, so it needs its own thread while this one
    // plays the newcomers.
    auto held = std::async(std::launch::async, [&] {
        return exchange(served.port(),
                        "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    });
    served.wait_until_held();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(testsupport::raw_status(exchange(served.port(), get_health()).response), 200);
    // Must come before held.get(): the handler would otherwise stay blocked until exchange() gave
    // up after 10 s with an empty response.
    served.release();
    EXPECT_EQ(testsupport::raw_status(held.get().response), 200);
}

TEST(HttpServer, OnePeerHoldsAtMostItsShare) {
    HttpLimits limits;
    // Far above the number of sockets opened here, so a close can only come from the share per
    // peer.
    limits.max_connections = 16;
    limits.max_connections_per_peer = 3;
    ServedApp served(limits);
    const int first = connect_from(served.port(), "127.0.0.2");
    ASSERT_EQ(testsupport::raw_status(exchange(served.port(), get_health()).response), 200);
    const int local = testsupport::open_connection(served.port()); // 127.0.0.1, another peer
    std::vector<int> more;
    for (int i = 0; i < 3; ++i)
        more.push_back(connect_from(served.port(), "127.0.0.2"));
    EXPECT_TRUE(closed_by_server(first)) << "the peer's oldest socket made room for its newest";
    EXPECT_FALSE(closed_by_server(local, 200ms)) << "another peer's socket was left alone";
    for (const int fd : more)
        ::close(fd);
    ::close(first);
    ::close(local);
}

TEST(HttpServer, AnIdleKeepAliveConnectionIsClosedAfterTheHeaderTimeLimit) {
    HttpLimits limits;
    limits.header_timeout = 300ms;
    ServedApp served(limits);
    const int fd = testsupport::open_connection(served.port());
    // HTTP/1.1 keeps a connection open unless told otherwise, so the close must come from the 300
    // ms limit. closed_by_server() reads past the 200 answer first.
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(closed_by_server(fd)) << "kept open although nothing more came";
    ::close(fd);
}

TEST(HttpServer, WebSocketMessagesAreJudgedByTheirHeaderAndFragmentsAreOneMessage) {
    ServedApp served;
    {
        testsupport::WsClient ws(served.port(), "/ws");
        ASSERT_EQ(ws.status(), 101);
        // The pieces join to {"type": "user"}. A single echo of the whole shows that they were
        // handled as one message.
        ws.send_fragmented({"{\"type\":", " \"user\"", "}"});
        EXPECT_EQ(ws.receive(), "echo:{\"type\": \"user\"}");
        ws.send_text("plain");
        EXPECT_EQ(ws.receive(), "echo:plain");
    }
    {
        // 256 MiB announced: closed with 1009 at once, before any of it was sent.
        testsupport::WsClient ws(served.port(), "/ws");
        ws.send_header_only(256u * 1024 * 1024);
        EXPECT_EQ(ws.receive(), std::nullopt);
        // Close code 1009 is the protocol's "message too big".
        EXPECT_EQ(ws.close_code(), 1009);
    }
    {
        // Fragments that add up to more than a message may be.
        testsupport::WsClient ws(served.port(), "/ws");
        // Two fragments of 204,800 bytes make 409,600, so the running total has to be measured and
        // not just each frame.
        ws.send_fragmented({std::string(200 * 1024, 'a'), std::string(200 * 1024, 'b')});
        EXPECT_EQ(ws.receive(), std::nullopt);
        EXPECT_EQ(ws.close_code(), 1009);
    }
}

TEST(HttpServer, UpgradedSocketsHaveTheirOwnLimitAndCostNoThread) {
    HttpLimits limits;
    limits.max_websockets = 16;
    ServedApp served(limits);
    std::vector<std::unique_ptr<testsupport::WsClient>> sockets;
    sockets.push_back(std::make_unique<testsupport::WsClient>(served.port(), "/ws"));
    sockets[0]->send_text("first");
    ASSERT_EQ(sockets[0]->receive(), "echo:first");
    // Taken after the first echo, so that threads started for the first upgrade are already in the
    // baseline.
    const size_t threads_before = thread_count();
    // Fifteen more fill the limit of 16. Each sends a message after the first socket's last one,
    // which leaves the first as the quietest.
    for (int i = 0; i < 15; ++i) {
        sockets.push_back(std::make_unique<testsupport::WsClient>(served.port(), "/ws"));
        sockets.back()->send_text("x");
        ASSERT_EQ(sockets.back()->receive(), "echo:x");
    }
    EXPECT_LE(thread_count(), threads_before + 1) << "a thread per socket";
    // The 17th takes the place of the one that has been quiet longest: the first.
    testsupport::WsClient newest(served.port(), "/ws");
    newest.send_text("y");
    EXPECT_EQ(newest.receive(), "echo:y");
    EXPECT_EQ(sockets[0]->receive(5s), std::nullopt);
    // HTTP requests are served as before.
    EXPECT_EQ(testsupport::raw_status(exchange(served.port(), get_health()).response), 200);
}

TEST(HttpServer, ASocketWhosePeerAnswersNoPingIsClosed) {
    HttpLimits limits;
    limits.websocket_idle_timeout = 400ms;
    ServedApp served(limits);
    // This client answers pings only while it reads; it does not read, as a peer that has
    // gone away would not.
    testsupport::WsClient ws(served.port(), "/ws");
    ASSERT_EQ(ws.status(), 101);
    // Reading the raw descriptor bypasses the client's own frame handling, so pings are swallowed
    // without a pong.
    const int fd = ws.native_handle();
    EXPECT_TRUE(closed_by_server(fd)) << "kept open although the peer answered nothing";
}
