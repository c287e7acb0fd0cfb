// velmora-serve as its users run it: a child process with its own stdout and
// stderr, stopped by a signal.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the child the
// test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Owns one running server and the read ends of its two output pipes. The destructor ends and reaps
// a child that is still running, so a failed assertion leaves no process behind.
class Child {
public:
    explicit Child(const std::vector<std::string>& arguments) {
        int out[2], err[2];
        // Both ends are close-on-exec. The copies that dup2 makes as 1 and 2 do not inherit that
        // flag, so they are the pipe ends the child keeps.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> all = {VELMORA_SERVE_PATH};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // The pointers refer into the strings of `all`, which must not change or go away before
        // the spawn. The list has to end in a null pointer.
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        // The parent's write ends are closed by now, so the pipes reach end of file once the child
        // is gone. Without that, drain would wait forever.
        out_ = out[0];
        err_ = err[0];
    }

    ~Child() {
        // A recorded status means the child was already reaped and its pid may belong to another
        // process, so it must not be signalled.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // One line of stdout, waiting up to five seconds for it.
    std::optional<std::string> readLine() {
        std::string line;
        char c;
        while (true) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
            // One byte at a time, so nothing after the newline is taken from the pipe and drain
            // can still return it. End of file before a newline gives no line, even if some text
            // had arrived.
            if (::read(out_, &c, 1) != 1) return std::nullopt;
            if (c == '\n') return line;
            line.push_back(c);
        }
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit status, waiting up to five seconds for the child to end.
    std::optional<int> exitStatus() {
        // 500 tries with 10 ms between them make the five seconds. Once a status is stored, later
        // calls return it without waiting.
        for (int i = 0; i < 500 && !status_; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // A death by signal is reported as the shell does it, 128 plus the number: SIGTERM
                // gives 143, which cannot pass for a clean 0.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else {
                ::usleep(10000);
            }
        }
        return status_;
    }

    // Blocks until the pipe is closed at the other end, so the tests that compare output call
    // exitStatus first.
    std::string drain(int fd) {
        std::string all;
        char buffer[1024];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
    std::string standardOutput() { return drain(out_); }
    std::string standardError() { return drain(err_); }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::optional<int> status_;
};

// Returns the raw reply, headers included, or an empty string if the connection fails. It reads
// until the server closes the connection, so it relies on the server doing so after one reply.
std::string get(std::uint16_t port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

class VelmoraServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/velmora-serve-test-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        fs::create_directories(dir_ / "web" / "companion");
        std::ofstream(dir_ / "web" / "companion" / "index.html") << "page";
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(VelmoraServeTest, ServesTheFolderUntilInterrupted) {
    for (int stopSignal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(stopSignal);
        const fs::path portFile = dir_ / "port";
        Child child({"--port-file", portFile.string(), (dir_ / "web").string()});
        std::optional<std::string> line = child.readLine();
        ASSERT_TRUE(line.has_value()) << child.standardError();
        ASSERT_EQ(line->rfind("http://127.0.0.1:", 0), 0u) << *line;
        ASSERT_EQ(line->back(), '/');
        const std::string port = line->substr(17, line->size() - 18);

        // Read at once, with no retry: the port file must be complete before the address is
        // printed.
        std::ifstream written(portFile);
        std::string fromFile;
        written >> fromFile;
        EXPECT_EQ(fromFile, port);

        const std::string reply = get(static_cast<std::uint16_t>(std::stoi(port)), "/companion/index.html");
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
        EXPECT_EQ(reply.substr(reply.size() - 4), "page");

        child.signal(stopSignal);
        // Status 0 shows that the signal was handled, since an unhandled SIGINT would give 130.
        // The port file must be gone as well, so the second round cannot read a stale one.
        EXPECT_EQ(child.exitStatus(), 0);
        EXPECT_FALSE(fs::exists(portFile));
    }
}

TEST_F(VelmoraServeTest, RefusesBadArgumentsWithStatusTwo) {
    const std::string web = (dir_ / "web").string();
    const std::string file = (dir_ / "web" / "companion" / "index.html").string();
    // In order: no folder, an option without its value, an option but no folder, an unknown
    // option, two folders, a folder that does not exist, and a file in place of a folder.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--port-file"},
        {"--port-file", (dir_ / "port").string()},
        {"--frobnicate", web},
        {web, web},
        {(dir_ / "missing").string()},
        {file},
    };
    for (const auto& arguments : cases) {
        std::string shown;
        for (const auto& a : arguments) shown += a + " ";
        SCOPED_TRACE(shown);
        Child child(arguments);
        EXPECT_EQ(child.exitStatus(), 2);
        EXPECT_EQ(child.standardOutput(), "");
        EXPECT_NE(child.standardError().find("velmora-serve: "), std::string::npos);
    }
}

TEST_F(VelmoraServeTest, HelpGoesToStandardOutput) {
    Child child({"--help"});
    EXPECT_EQ(child.exitStatus(), 0);
    EXPECT_NE(child.standardOutput().find("Usage: velmora-serve [--port-file FILE] DIR"), std::string::npos);
}

}  // namespace
