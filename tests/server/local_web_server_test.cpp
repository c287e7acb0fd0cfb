/*
 * Drives a LocalWebServer over real loopback sockets and compares its replies byte for byte. The
 * fixture builds a small web root with a secret beside it, starts the server through a link to
 * that root and learns the port from a call on the test's own main thread. Client plays the
 * browser: it can send in pieces, stall, half-close or put off reading, and receiveAll tells a
 * close from a server that stays silent. startServer has to run before request or host, which take
 * the port from the fixture. Later tests cover stopping, the cap on held connections, deadlines
 * and the lifetime of notifications.
 */
#include "Velmora/server/local_web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/posting_main_thread.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Ends with the empty line that closes the head, so expectedResponse can append the body straight
// after it. Replies are compared whole, so a header added, dropped or moved in the server has to
// be matched here.
constexpr const char* kFixedHeaders =
    "Connection: close\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'\r\n"
    "\r\n";

std::string expectedResponse(const std::string& status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + kFixedHeaders + body;
}

// The type still follows the name asked for: a missing .js file gets a 404 with the JavaScript
// type, a .txt outside the root the octet-stream one.
std::string notFound(const std::string& type) {
    return expectedResponse("404 Not Found", type, "Not found");
}

const std::string kHtml = "text/html; charset=utf-8";
const std::string kJs = "text/javascript; charset=utf-8";
// Expected for names such as logo.svg, and for SHOUT.HTML too, since the match on the extension
// minds the case.
const std::string kOctets = "application/octet-stream";

// A client socket with a receive time-out, so that a server that never
// answers fails the test instead of hanging it.
class Client {
public:
    // A `receiveBuffer` in bytes keeps the kernel from taking in much of an
    // answer the client does not read.
    explicit Client(std::uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // Set before connect, because the window offered to the server is settled from it as the
        // connection opens.
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        // Without this the kernel may hold back a small piece until the one before is
        // acknowledged, and join pieces that a test sends apart.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Read at once, before another call can overwrite errno.
        connectError_ = connected_ ? 0 : errno;
    }
    ~Client() { ::close(fd_); }

    bool connected() const { return connected_; }
    int connectError() const { return connectError_; }

    void send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // One call may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed connection into an error instead of a SIGPIPE that would end the test
            // program.
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the server may close while we still send
            sent += static_cast<std::size_t>(n);
        }
    }
    // Closes one direction: the server sees the end of the input, while its reply can still be
    // read.
    void finishSending() { ::shutdown(fd_, SHUT_WR); }

    // True once the server has closed the connection; waits up to `ms`.
    bool closedWithin(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char byte;
        // Peeks, so that a byte of a reply stays in place for receiveAll. Bytes waiting mean that
        // the connection does not count as closed yet.
        ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // Everything up to the server's close; nothing if it did not close in time.
    std::optional<std::string> receiveAll() {
        std::string received;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno == ECONNRESET) {
                // A reset counts as a close too, since the kernel can send one when a socket is
                // closed with input still unread. What came before it is returned.
                return received;
            } else if (errno != EINTR) {
                // With SO_RCVTIMEO set, a receive that runs out of time ends here with EAGAIN.
                return std::nullopt;
            }
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    int connectError_ = 0;
};

class LocalWebServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the chosen name in place of the Xs.
        char pattern[] = "/tmp/velmora-server-test-XXXXXX";
        base_ = ::mkdtemp(pattern);
        const fs::path web = base_ / "web";
        fs::create_directories(web / "companion");
        write(base_ / "secret.txt", "secret outside");
        write(web / "index.html", "root index");
        write(web / "companion" / "index.html", "companion index");
        write(web / "companion" / "app.js", "export {};");
        write(web / "logo.svg", "<svg/>");
        write(web / "SHOUT.HTML", "capitals");
        write(web / "caf\xC3\xA9.html", "accent");
        fs::create_symlink("companion/index.html", web / "inside.html");
        // A link's relative target is resolved from the folder that holds the link, so this one
        // leads out of web to the secret. The link named up reaches the same file through a
        // folder.
        fs::create_symlink("../secret.txt", web / "outside.html");
        fs::create_symlink(base_, web / "up");
        ::mkfifo((web / "pipe.js").c_str(), 0600);
        // The server is given a link to the root; it must serve through the
        // resolved folder.
        fs::create_symlink(web, base_ / "root-link");
        server_ = std::make_unique<LocalWebServer>(base_ / "root-link", mainThread_);
    }

    void replaceServer(std::size_t maxConnections, std::chrono::milliseconds requestDeadline) {
        // Destroys the old server first, so that two are not alive together. Call this before
        // startServer, since the port belongs to the server that was started.
        server_.reset();
        server_ = std::make_unique<LocalWebServer>(base_ / "root-link", mainThread_, maxConnections,
                                                   requestDeadline);
    }

    void TearDown() override {
        server_.reset();
        fs::remove_all(base_);
    }

    static void write(const fs::path& file, const std::string& content) {
        std::ofstream(file, std::ios::binary) << content;
    }

    std::uint16_t startServer() {
        std::optional<std::uint16_t> port;
        // An empty optional means that start succeeded. The port comes later, in a call queued for
        // the main thread, so the test has to run that thread itself.
        EXPECT_EQ(server_->start([&](std::uint16_t p) { port = p; }), std::nullopt);
        EXPECT_TRUE(mainThread_.runUntil([&] { return port.has_value(); }));
        port_ = port.value_or(0);
        return port_;
    }

    // The Host field a browser sends for the page's address.
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
    std::string request(const std::string& target) const {
        return "GET " + target + " HTTP/1.1\r\n" + host() + "\r\n";
    }

    // The server forgets a connection soon after it closes it.
    bool waitForConnections(std::size_t count) {
        // Polls for up to 500 x 10 ms, about five seconds.
        for (int i = 0; i < 500; ++i) {
            if (server_->connectionCount() == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    fs::path base_;
    std::uint16_t port_ = 0;
    testing::PostingMainThread mainThread_;
    // Declared after mainThread_, so that it is destroyed before the thread object it was given.
    std::unique_ptr<LocalWebServer> server_;
};

struct Exchange {
    const char* name;
    std::vector<std::string> pieces;  // sent one by one, with a pause between
    bool finishSending;               // half-close after the last piece
    std::string expected;             // the whole reply; empty: closed without a byte
};

TEST_F(LocalWebServerTest, AnswersEachRequestOrClosesWithoutAByte) {
    const std::uint16_t port = startServer();
    const std::string dropped;
    // Passes the limit on padding alone and has no empty line at its end.
    const std::string longHead = "GET / HTTP/1.1\r\n" + host() + "X-Padding: " + std::string(16400, 'a');
    std::string fullHead = "GET / HTTP/1.1\r\n" + host() + "X: ";
    // Pads to the limit exactly: if the head so far had 50 bytes, 16384 - 50 - 4 = 16330 letters
    // and the final 4 bytes would bring it to 16384.
    fullHead += std::string(16384 - fullHead.size() - 4, 'a') + "\r\n\r\n";

    // Two kinds of refusal are told apart. A request that is malformed, uses another method or
    // does not name this server and port as its Host is dropped; one that is well formed but leads
    // to nothing servable gets a 404. The absolute name matters because joining a root with an
    // absolute path in std::filesystem yields the absolute path alone, and the FIFO because
    // opening one for reading normally blocks until a writer comes. The split UTF-8 name shows
    // that half a character at the end of the bytes so far must not be refused.
    const std::vector<Exchange> cases = {
        {"root", {request("/")}, false, expectedResponse("200 OK", kHtml, "root index")},
        {"companion",
         {request("/companion/index.html")},
         false,
         expectedResponse("200 OK", kHtml, "companion index")},
        {"query ignored",
         {request("/companion/index.html?x=1&y=/../secret.txt")},
         false,
         expectedResponse("200 OK", kHtml, "companion index")},
        {"escaped letter",
         {request("/%63ompanion/index.html")},
         false,
         expectedResponse("200 OK", kHtml, "companion index")},
        {"escaped UTF-8 name",
         {request("/caf%C3%A9.html")},
         false,
         expectedResponse("200 OK", kHtml, "accent")},
        {"raw UTF-8 name split inside a character",
         {"GET /caf\xC3", "\xA9.html HTTP/1.1\r\n" + host() + "\r\n"},
         false,
         expectedResponse("200 OK", kHtml, "accent")},
        {"bad escape", {request("/%zz")}, false, dropped},
        {"truncated escape", {request("/index.html%2")}, false, dropped},
        {"escape that is not UTF-8", {request("/%FF.html")}, false, dropped},
        {"dot-dot", {request("/../secret.txt")}, false, notFound(kOctets)},
        {"escaped dot-dot", {request("/companion/%2E%2E/%2E%2E/secret.txt")}, false, notFound(kOctets)},
        {"escaped slashes", {request("/%2e%2e%2f%2e%2e%2fsecret.txt")}, false, notFound(kOctets)},
        {"dot-dot after a folder", {request("/companion/../../secret.txt")}, false, notFound(kOctets)},
        {"first character is not a slash", {request("x../secret.txt")}, false, notFound(kOctets)},
        {"absolute name", {request("/" + (base_ / "secret.txt").string())}, false, notFound(kOctets)},
        {"link to a folder outside", {request("/up/secret.txt")}, false, notFound(kOctets)},
        {"link outside", {request("/outside.html")}, false, notFound(kOctets)},
        {"link inside",
         {request("/inside.html")},
         false,
         expectedResponse("200 OK", kHtml, "companion index")},
        {"directory", {request("/companion/")}, false, notFound(kOctets)},
        {"directory without slash", {request("/companion")}, false, notFound(kOctets)},
        {"the root itself", {request("?x=1")}, false, notFound(kOctets)},
        {"missing script", {request("/companion/missing.js")}, false, notFound(kJs)},
        {"FIFO", {request("/pipe.js")}, false, notFound(kJs)},
        {"NUL in the path", {request("/index.html%00.png")}, false, notFound("image/png")},
        {"svg", {request("/logo.svg")}, false, expectedResponse("200 OK", kOctets, "<svg/>")},
        {"capital extension",
         {request("/SHOUT.HTML")},
         false,
         expectedResponse("200 OK", kOctets, "capitals")},
        {"runs of spaces",
         {"GET   /   HTTP/1.1\r\n" + host() + "\r\n"},
         false,
         expectedResponse("200 OK", kHtml, "root index")},
        {"bytes after the head",
         {request("/") + "trailing"},
         false,
         expectedResponse("200 OK", kHtml, "root index")},
        {"POST", {"POST / HTTP/1.1\r\n" + host() + "Content-Length: 0\r\n\r\n"}, false, dropped},
        {"HEAD", {"HEAD / HTTP/1.1\r\n" + host() + "\r\n"}, false, dropped},
        {"lower-case get", {"get / HTTP/1.1\r\n" + host() + "\r\n"}, false, dropped},
        {"no target", {"GET\r\n" + host() + "\r\n"}, false, dropped},
        {"empty request line", {"\r\n" + host() + "\r\n"}, false, dropped},
        {"no Host", {"GET / HTTP/1.1\r\n\r\n"}, false, dropped},
        {"a rebound name as the Host",
         {"GET / HTTP/1.1\r\nHost: music.example:" + std::to_string(port) + "\r\n\r\n"},
         false,
         dropped},
        {"Host without the port", {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, false, dropped},
        {"Host with another port",
         {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port + 1) + "\r\n\r\n"},
         false,
         dropped},
        {"localhost as the Host",
         {"GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n"},
         false,
         expectedResponse("200 OK", kHtml, "root index")},
        {"split over packets",
         {"GE", "T /companion/app.js HT", "TP/1.1\r\n" + host() + "\r", "\n"},
         false,
         expectedResponse("200 OK", kJs, "export {};")},
        {"head of exactly 16384 bytes", {fullHead}, false, expectedResponse("200 OK", kHtml, "root index")},
        {"head over 16384 bytes", {longHead}, false, dropped},
        {"head over 16384 bytes in pieces",
         {longHead.substr(0, 9000), longHead.substr(9000)},
         false,
         dropped},
        {"peer stops before the empty line", {"GET / HTTP/1.1\r\n" + host()}, true, dropped},
        {"bytes that are not UTF-8", {"GET / HTTP/1.1\r\n" + host() + "X: \xFF\r\n\r\n"}, true, dropped},
        {"nothing at all", {}, true, dropped},
    };

    for (const Exchange& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        ASSERT_TRUE(client.connected());
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            // The pause gives the server time to read one piece before the next, so that a split
            // is seen as a split.
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            client.send(c.pieces[i]);
        }
        if (c.finishSending) client.finishSending();
        std::optional<std::string> reply = client.receiveAll();
        ASSERT_TRUE(reply.has_value()) << "the server neither answered nor closed";
        EXPECT_EQ(*reply, c.expected);
        // Lets the server forget this connection before the next case opens its own.
        EXPECT_TRUE(waitForConnections(0));
    }
}

TEST_F(LocalWebServerTest, StalledClientsDoNotHoldUpOthers) {
    const std::uint16_t port = startServer();
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 20; ++i) {
        stalled.push_back(std::make_unique<Client>(port));
        // Stops in the middle of a header line, so the server has to go on waiting.
        stalled.back()->send("GET /index.html HTTP/1.1\r\nX: y");
    }
    ASSERT_TRUE(waitForConnections(20));

    Client client(port);
    client.send(request("/companion/app.js"));
    EXPECT_EQ(client.receiveAll(), expectedResponse("200 OK", kJs, "export {};"));
    EXPECT_EQ(server_->connectionCount(), 20u);

    // A stalled client that finishes late is still answered.
    stalled.front()->send("\r\n" + host() + "\r\n");
    // The late bytes end the line X: y, add the Host and close the head, so the reply is that of a
    // normal request.
    EXPECT_EQ(stalled.front()->receiveAll(), expectedResponse("200 OK", kHtml, "root index"));
    EXPECT_TRUE(waitForConnections(19));
}

TEST_F(LocalWebServerTest, StopCancelsOpenConnectionsAndRefusesNewOnes) {
    const std::uint16_t port = startServer();
    Client first(port), second(port);
    first.send("GET / HTTP/1.1\r\n");
    ASSERT_TRUE(waitForConnections(2));

    server_->stop();
    // Checked without waiting: the connections have to be gone by the time stop returns.
    EXPECT_EQ(server_->connectionCount(), 0u);
    EXPECT_EQ(first.receiveAll(), "");
    EXPECT_EQ(second.receiveAll(), "");
    Client late(port);
    EXPECT_FALSE(late.connected());
    EXPECT_EQ(late.connectError(), ECONNREFUSED);

    server_->stop();  // stopping again does nothing

    // The server can listen again afterwards.
    Client again(startServer());
    again.send(request("/"));
    EXPECT_EQ(again.receiveAll(), expectedResponse("200 OK", kHtml, "root index"));
}

// Without a deadline worth speaking of, so that only the cap closes anything.
constexpr std::chrono::milliseconds kNoDeadline{120000};

TEST_F(LocalWebServerTest, HeldConnectionsAreCappedAndTheLongestWaitingMakesWay) {
    replaceServer(4, kNoDeadline);
    const std::uint16_t port = startServer();
    const std::string half = "GET /companion/app.js HTTP/1.1\r\n";
    std::vector<std::unique_ptr<Client>> held;
    // The order of connecting sets who has waited longest, so held.front() is the first to go.
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<Client>(port));
        held.back()->send(half);
    }
    ASSERT_TRUE(waitForConnections(4));

    // A fifth that must wait takes the place of the first, which is closed
    // without a byte.
    held.push_back(std::make_unique<Client>(port));
    held.back()->send(half);
    EXPECT_EQ(held.front()->receiveAll(), "");
    EXPECT_TRUE(waitForConnections(4));

    // A flood of idle connections, far beyond the cap: every one that waited
    // longest is closed at once, and the server never holds more than four.
    std::vector<std::unique_ptr<Client>> flood;
    // With the four still held, 64 connections compete for 4 places, so 60 are closed: held 1 to 4
    // and flood 0 to 55. The last four of the flood remain.
    for (int i = 0; i < 60; ++i) flood.push_back(std::make_unique<Client>(port));
    for (std::size_t i = 1; i < held.size(); ++i) EXPECT_EQ(held[i]->receiveAll(), "") << "held " << i;
    for (std::size_t i = 0; i + 4 < flood.size(); ++i) EXPECT_EQ(flood[i]->receiveAll(), "") << "flood " << i;
    EXPECT_TRUE(waitForConnections(4));

    // The newest held one is still answered, and so is every new request.
    flood.back()->send(request("/companion/index.html"));
    EXPECT_EQ(flood.back()->receiveAll(), expectedResponse("200 OK", kHtml, "companion index"));
    EXPECT_TRUE(waitForConnections(3));
    for (int i = 0; i < 10; ++i) {
        Client client(port);
        client.send(request("/companion/app.js"));
        EXPECT_EQ(client.receiveAll(), expectedResponse("200 OK", kJs, "export {};"));
    }
    EXPECT_LE(server_->connectionCount(), 4u);
}

TEST_F(LocalWebServerTest, WhenEveryHeldConnectionIsAnsweringANewcomerThatMustWaitIsClosedAtOnce) {
    replaceServer(2, kNoDeadline);
    const std::uint16_t port = startServer();
    // Far more than the socket buffers take, so that its answers must wait.
    write(base_ / "web" / "big.png", std::string(16 << 20, 'x'));
    std::vector<std::unique_ptr<Client>> readers;
    for (int i = 0; i < 2; ++i) {
        // The small receive buffer and the 16 MiB answer (16 << 20 = 16777216 bytes) keep the
        // server busy sending until the client reads.
        readers.push_back(std::make_unique<Client>(port, 4096));
        readers.back()->send(request("/big.png"));
    }
    ASSERT_TRUE(waitForConnections(2));

    Client late(port);
    late.send("GET /companion/app.js HTTP/1.1\r\n");
    // Neither held connection is still waiting for its request, so none can make way and the
    // newcomer is the one to go.
    EXPECT_EQ(late.receiveAll(), "");
    EXPECT_EQ(server_->connectionCount(), 2u);

    // The answers that are taken are whole.
    const std::string big = expectedResponse("200 OK", "image/png", std::string(16 << 20, 'x'));
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two texts of 16 MiB.
    for (auto& reader : readers) EXPECT_TRUE(reader->receiveAll() == big);
    EXPECT_TRUE(waitForConnections(0));
}

TEST_F(LocalWebServerTest, ARequestThatDoesNotArriveInTimeIsClosedWithoutAByte) {
    constexpr std::chrono::milliseconds deadline{300};
    replaceServer(LocalWebServer::kMaxConnections, deadline);
    const std::uint16_t port = startServer();
    struct Case {
        const char* name;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"idle", ""},
        {"half a request line", "GET /compan"},
        {"no empty line", "GET / HTTP/1.1\r\n" + host()},
    };
    std::vector<std::unique_ptr<Client>> clients;
    // Taken before the first connection, so the time measured includes the full deadline and
    // cannot come out short on a slow machine.
    const auto started = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        clients.push_back(std::make_unique<Client>(port));
        clients.back()->send(c.sent);
    }
    ASSERT_TRUE(waitForConnections(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(clients[i]->receiveAll(), "");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, deadline) << "closed before the deadline";
    EXPECT_TRUE(waitForConnections(0));

    // Sending a byte now and then does not stretch the deadline: it runs from
    // the connection, so a drip is closed long before its request is whole.
    Client drip(port);
    const std::string whole = request("/companion/app.js");
    std::size_t sent = 0;
    while (sent < whole.size() && !drip.closedWithin(100)) drip.send(whole.substr(sent++, 1));
    // The request has more than fifty bytes and one goes out per 100 ms, so it would need over
    // five seconds; the deadline of 300 ms ends it after a few bytes.
    EXPECT_LT(sent, whole.size()) << "a dripping request was answered";
}

TEST_F(LocalWebServerTest, AnAnswerThatIsNotTakenInTimeIsClosed) {
    replaceServer(LocalWebServer::kMaxConnections, std::chrono::milliseconds(1000));
    const std::uint16_t port = startServer();
    const std::size_t size = 16 << 20;
    write(base_ / "web" / "big.png", std::string(size, 'x'));
    Client reader(port, 4096);
    reader.send(request("/big.png"));
    ASSERT_TRUE(waitForConnections(1));
    // Held for the answer, then closed when the client has not taken it.
    EXPECT_TRUE(waitForConnections(0));
    // What the kernel had already taken in can still be read after the close.
    const std::optional<std::string> reply = reader.receiveAll();
    ASSERT_TRUE(reply.has_value());
    // A reply smaller than the body alone cannot be a whole answer.
    EXPECT_LT(reply->size(), size);
}

TEST_F(LocalWebServerTest, ReportsTheBoundPortOnTheMainThreadOnly) {
    std::optional<std::uint16_t> port;
    bool onMainThread = false;
    ASSERT_EQ(server_->start([&](std::uint16_t p) {
        port = p;
        onMainThread = mainThread_.isCurrent();
    }),
              std::nullopt);
    // start may not call back directly: the caller would get the port before start has returned.
    EXPECT_FALSE(port.has_value()) << "ready ran before the main thread got to it";
    ASSERT_TRUE(mainThread_.runUntil([&] { return port.has_value(); }));
    EXPECT_TRUE(onMainThread);
    EXPECT_NE(*port, 0);
}

TEST_F(LocalWebServerTest, NoNotificationRunsAfterTheServerIsGone) {
    bool called = false;
    ASSERT_EQ(server_->start([&](std::uint16_t) { called = true; }), std::nullopt);
    server_.reset();
    // The notification is already queued when the server goes, so draining runs it; it must then
    // leave called untouched.
    ASSERT_EQ(mainThread_.pending(), 1u);
    mainThread_.drain();
    EXPECT_FALSE(called);
}

TEST_F(LocalWebServerTest, StoresTheRootWithLinksResolved) {
    // The server was given root-link, so an unresolved path would end in that name instead of web.
    EXPECT_EQ(server_->root(), fs::canonical(base_ / "web"));
}

}  // namespace
}  // namespace velmora
