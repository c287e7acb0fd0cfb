#include "Velmora/server/local_web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// Ends with the empty line that closes the head, so a body can follow directly. Replies are
// compared whole, so a header added, removed or moved in the server has to change here too.
constexpr const char* kFixedHeaders =
    "Connection: close\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'\r\n"
    "\r\n";

// Content-Length is worked out from the body in bytes: "Not found" gives 9.
std::string expectedResponse(const std::string& status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + kFixedHeaders + body;
}

// The type follows the requested name even though no file is served: /companion/missing.js is
// refused as JavaScript, and /index.html%00.png as image/png.
std::string notFound(const std::string& type) {
    return expectedResponse("404 Not Found", type, "Not found");
}

const std::string kHtml = "text/html; charset=utf-8";
const std::string kJs = "text/javascript; charset=utf-8";
// The fallback type. The table expects it for /logo.svg and also for /SHOUT.HTML, so extensions
// are matched with their case.
const std::string kOctets = "application/octet-stream";

// A client socket with a receive time-out, so that a server that never
// answers fails the test instead of hanging it.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Five seconds. When it runs out, recv fails and receiveAll returns an empty optional.
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // Turns off Nagle's algorithm, so small pieces go out at once instead of being held back
        // and merged.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // errno is read straight after connect, before another call can overwrite it. The failure
        // is stored, not thrown, because one test expects to be refused.
        connectError_ = connected_ ? 0 : errno;
    }
    // The client owns fd_. A copy would close the same descriptor twice, so tests keep clients as
    // locals or behind unique_ptr.
    ~Client() { ::close(fd_); }

    bool connected() const { return connected_; }
    int connectError() const { return connectError_; }

    void send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed connection into an error; otherwise SIGPIPE could end the whole test program.
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the server may close while we still send
            sent += static_cast<std::size_t>(n);
        }
    }
    // Closes only the sending half: the server sees the end of the input, while the reply can
    // still be read.
    void finishSending() { ::shutdown(fd_, SHUT_WR); }

    // Everything up to the server's close; nothing if it did not close in time.
    std::optional<std::string> receiveAll() {
        std::string received;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno == ECONNRESET) {
                // A reset counts as a close, because a socket closed with unread input may send
                // one. Bytes received earlier are kept.
                return received;
            } else if (errno != EINTR) {
                // The time-out ends here, which keeps "never closed" apart from "closed without a
                // byte". An interrupted call falls through and is tried again.
                return std::nullopt;
            }
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    int connectError_ = 0;
};

// The target goes in unescaped and unchecked, so the table can pass malformed ones such as /%zz.
std::string request(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

class LocalWebServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velmora-server-test-XXXXXX";
        base_ = ::mkdtemp(pattern);
        const fs::path web = base_ / "web";
        fs::create_directories(web / "companion");
        // Sits beside the web root, and no expected reply contains its text.
        write(base_ / "secret.txt", "secret outside");
        write(web / "index.html", "root index");
        write(web / "companion" / "index.html", "companion index");
        write(web / "companion" / "app.js", "export {};");
        write(web / "logo.svg", "<svg/>");
        write(web / "SHOUT.HTML", "capitals");
        // C3 A9 is the UTF-8 form of é. The table asks for this file both with raw bytes and as
        // %C3%A9.
        write(web / "caf\xC3\xA9.html", "accent");
        fs::create_symlink("companion/index.html", web / "inside.html");
        fs::create_symlink("../secret.txt", web / "outside.html");
        // Leads to the folder that holds both the root and the secret, so /up/secret.txt names a
        // file that exists but lies outside the root.
        fs::create_symlink(base_, web / "up");
        ::mkfifo((web / "pipe.js").c_str(), 0600);
        // The server is given a link to the root; it must serve through the
        // resolved folder.
        fs::create_symlink(web, base_ / "root-link");
        server_ = std::make_unique<LocalWebServer>(base_ / "root-link", mainThread_);
    }

    void TearDown() override {
        // The server goes first, as it serves from the folders deleted next. A test may already
        // have reset it, in which case this does nothing.
        server_.reset();
        // remove_all deletes links without following them, so the up link back to base_ causes no
        // loop.
        fs::remove_all(base_);
    }

    static void write(const fs::path& file, const std::string& content) {
        std::ofstream(file, std::ios::binary) << content;
    }

    std::uint16_t startServer() {
        std::optional<std::uint16_t> port;
        // An empty optional from start means no error. The callback writes to a local by
        // reference, so the port has to be awaited before this function returns.
        EXPECT_EQ(server_->start([&](std::uint16_t p) { port = p; }), std::nullopt);
        EXPECT_TRUE(mainThread_.runUntil([&] { return port.has_value(); }));
        // The EXPECT checks above do not leave the function, so a port that never came is returned
        // as 0 instead of reading an empty optional.
        return port.value_or(0);
    }

    // The server forgets a connection soon after it closes it.
    bool waitForConnections(std::size_t count) {
        // 500 rounds of 10 ms give the server about five seconds to reach the count.
        for (int i = 0; i < 500; ++i) {
            if (server_->connectionCount() == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    fs::path base_;
    testing::PostingMainThread mainThread_;
    // Declared after mainThread_, which it was given, so it is destroyed before it.
    std::unique_ptr<LocalWebServer> server_;
};

struct Exchange {
    const char* name;
    std::vector<std::string> pieces;  // sent one by one, with a pause between
    bool finishSending;               // half-close after the last piece
    std::string expected;             // the whole reply; empty: closed without a byte
};

// The table separates three outcomes. A readable GET whose target is no regular file inside the
// root gets a 404; a bad escape, another method or an oversized head gets a close without a byte;
// the rest get the file. The query is cut off before the lookup, so
// /companion/index.html?x=1&y=/../secret.txt still serves the companion page.
TEST_F(LocalWebServerTest, AnswersEachRequestOrClosesWithoutAByte) {
    const std::uint16_t port = startServer();
    // An empty reply still requires the server to close, since receiveAll reports a time-out as no
    // value at all.
    const std::string dropped;
    // 27 bytes of text plus 16400 of padding make 16427, over the limit of 16384. There is no
    // empty line, so the size alone has to end the request.
    const std::string longHead = "GET / HTTP/1.1\r\nX-Padding: " + std::string(16400, 'a');
    std::string fullHead = "GET / HTTP/1.1\r\nX: ";
    // Fills up to the limit exactly: 19 bytes so far, 16361 of padding and 4 for the closing line
    // ends make 16384.
    fullHead += std::string(16384 - fullHead.size() - 4, 'a') + "\r\n\r\n";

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
         {"GET /caf\xC3", "\xA9.html HTTP/1.1\r\n\r\n"},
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
         {"GET   /   HTTP/1.1\r\n\r\n"},
         false,
         expectedResponse("200 OK", kHtml, "root index")},
        {"bytes after the head",
         {request("/") + "trailing"},
         false,
         expectedResponse("200 OK", kHtml, "root index")},
        {"POST", {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, false, dropped},
        {"HEAD", {"HEAD / HTTP/1.1\r\n\r\n"}, false, dropped},
        {"lower-case get", {"get / HTTP/1.1\r\n\r\n"}, false, dropped},
        {"no target", {"GET\r\n\r\n"}, false, dropped},
        {"empty request line", {"\r\n\r\n"}, false, dropped},
        {"split over packets",
         {"GE", "T /companion/app.js HT", "TP/1.1\r\n\r", "\n"},
         false,
         expectedResponse("200 OK", kJs, "export {};")},
        {"head of exactly 16384 bytes", {fullHead}, false, expectedResponse("200 OK", kHtml, "root index")},
        {"head over 16384 bytes", {longHead}, false, dropped},
        {"head over 16384 bytes in pieces",
         {longHead.substr(0, 9000), longHead.substr(9000)},
         false,
         dropped},
        {"peer stops before the empty line", {"GET / HTTP/1.1\r\n"}, true, dropped},
        {"bytes that are not UTF-8", {"GET / HTTP/1.1\r\nX: \xFF\r\n\r\n"}, true, dropped},
        {"nothing at all", {}, true, dropped},
    };

    for (const Exchange& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        ASSERT_TRUE(client.connected());
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            // The pause gives the server time to read one piece before the next arrives, so it
            // really meets a request cut inside a word or a character.
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            client.send(c.pieces[i]);
        }
        // For the request that stops before its empty line, this is what tells the server that
        // nothing more will come.
        if (c.finishSending) client.finishSending();
        std::optional<std::string> reply = client.receiveAll();
        ASSERT_TRUE(reply.has_value()) << "the server neither answered nor closed";
        EXPECT_EQ(*reply, c.expected);
        // Each case has to end with no connection left, so one that lingers is reported under the
        // case that caused it.
        EXPECT_TRUE(waitForConnections(0));
    }
}

TEST_F(LocalWebServerTest, StalledClientsDoNotHoldUpOthers) {
    const std::uint16_t port = startServer();
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 20; ++i) {
        stalled.push_back(std::make_unique<Client>(port));
        // Stops in the middle of the Host header, so the server has to keep the connection and go
        // on waiting.
        stalled.back()->send("GET /index.html HTTP/1.1\r\nHo");
    }
    ASSERT_TRUE(waitForConnections(20));

    Client client(port);
    client.send(request("/companion/app.js"));
    EXPECT_EQ(client.receiveAll(), expectedResponse("200 OK", kJs, "export {};"));
    EXPECT_EQ(server_->connectionCount(), 20u);

    // A stalled client that finishes late is still answered.
    stalled.front()->send("st: x\r\n\r\n");
    EXPECT_EQ(stalled.front()->receiveAll(), expectedResponse("200 OK", kHtml, "root index"));
    EXPECT_TRUE(waitForConnections(19));
}

TEST_F(LocalWebServerTest, StopCancelsOpenConnectionsAndRefusesNewOnes) {
    const std::uint16_t port = startServer();
    Client first(port), second(port);
    first.send("GET / HTTP/1.1\r\n");
    // Without this wait, stop could run before the server had taken up both connections. One has
    // sent part of a request and the other nothing.
    ASSERT_TRUE(waitForConnections(2));

    server_->stop();
    EXPECT_EQ(server_->connectionCount(), 0u);
    // An empty string means closed without an answer; a connection left open would give no value
    // after the time-out.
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

TEST_F(LocalWebServerTest, ReportsTheBoundPortOnTheMainThreadOnly) {
    std::optional<std::uint16_t> port;
    bool onMainThread = false;
    // start only queues the callback. The port must still be unset when it returns and appear once
    // the main thread runs.
    ASSERT_EQ(server_->start([&](std::uint16_t p) {
        port = p;
        onMainThread = mainThread_.isCurrent();
    }),
              std::nullopt);
    EXPECT_FALSE(port.has_value()) << "ready ran before the main thread got to it";
    ASSERT_TRUE(mainThread_.runUntil([&] { return port.has_value(); }));
    EXPECT_TRUE(onMainThread);
    EXPECT_NE(*port, 0);
}

TEST_F(LocalWebServerTest, NoNotificationRunsAfterTheServerIsGone) {
    bool called = false;
    ASSERT_EQ(server_->start([&](std::uint16_t) { called = true; }), std::nullopt);
    server_.reset();
    // One item is still queued after the server is destroyed. drain does run it, and it has to
    // leave the callback alone.
    ASSERT_EQ(mainThread_.pending(), 1u);
    mainThread_.drain();
    EXPECT_FALSE(called);
}

TEST_F(LocalWebServerTest, StoresTheRootWithLinksResolved) {
    // The server was given base_/root-link. The expected side is resolved as well, because the
    // temporary folder may itself be reached through a link.
    EXPECT_EQ(server_->root(), fs::canonical(base_ / "web"));
}

}  // namespace
}  // namespace velmora
