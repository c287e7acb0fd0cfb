#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/waits.h"

extern char** environ;

namespace velmora::platform {

using waits::waitFor;

// One stand-in Music ($VELMORA_MUSIC_BIN, set by scripts/desktop-session) for
// the life of the object, in a process group of its own, with the
// accessibility bridge on.
class StandInProcess {
public:
    explicit StandInProcess(const std::vector<std::string>& args) {
        const char* bin = std::getenv("VELMORA_MUSIC_BIN");
        if (bin == nullptr || *bin == '\0') throw std::runtime_error("VELMORA_MUSIC_BIN is not set");
        std::vector<std::string> argv{bin};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "NO_AT_BRIDGE=", 13) != 0) env.push_back(*e);
        }
        env.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        int rc = posix_spawn(&pid_, bin, nullptr, &attr, cargv.data(), env.data());
        posix_spawnattr_destroy(&attr);
        if (rc != 0) throw std::runtime_error("cannot start the stand-in Music");
    }
    ~StandInProcess() { stop(); }
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    int pid() const { return pid_; }
    void signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }
    // Asks it to quit (SIGTERM, then SIGKILL after 5 s, scaled) and reaps it.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        int status = 0;
        if (waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5.0)) {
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
