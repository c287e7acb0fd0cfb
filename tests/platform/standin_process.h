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

extern char** environ;

namespace velmora::platform {

// Polls `done` every 20 ms until it answers true or `seconds` have passed.
inline bool waitFor(const std::function<bool()>& done, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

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
    // Asks it to quit (SIGTERM, then SIGKILL after 5 s) and reaps it.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 250; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};

}  // namespace velmora::platform
