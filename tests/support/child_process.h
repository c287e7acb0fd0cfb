#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/waits.h"

extern char** environ;

namespace velmora::platform {

// A program run for the life of the object, in a process group of its own.
// `argv[0]` is looked up in PATH unless it holds a slash. `withAccessibility`
// clears NO_AT_BRIDGE from its environment so that its toolkit publishes its
// accessibility tree.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv, bool withAccessibility = false) {
        if (argv.empty()) throw std::invalid_argument("no program to run");
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (!withAccessibility || std::strncmp(*e, "NO_AT_BRIDGE=", 13) != 0) env.push_back(*e);
        }
        env.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        int rc = posix_spawnp(&pid_, argv[0].c_str(), nullptr, &attr, cargv.data(), env.data());
        posix_spawnattr_destroy(&attr);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    void signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }
    // Whether it has ended (and is reaped now).
    bool ended() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) pid_ = 0;
        return pid_ <= 0;
    }
    // Asks it to quit (SIGTERM, then SIGKILL after 5 s, scaled) and reaps it.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        int status = 0;
        if (waits::waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5.0)) {
            pid_ = 0;
            return;
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};

}  // namespace velmora::platform
