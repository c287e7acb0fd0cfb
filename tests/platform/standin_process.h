#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/waits.h"

namespace velmora::platform {

using waits::waitFor;

// One stand-in Music ($VELMORA_MUSIC_BIN, set by scripts/desktop-session) for
// the life of the object, with the accessibility bridge on.
class StandInProcess : public ChildProcess {
public:
    explicit StandInProcess(const std::vector<std::string>& args) : ChildProcess(argvFor(args), true) {}

private:
    static std::vector<std::string> argvFor(const std::vector<std::string>& args) {
        const char* bin = std::getenv("VELMORA_MUSIC_BIN");
        if (bin == nullptr || *bin == '\0') throw std::runtime_error("VELMORA_MUSIC_BIN is not set");
        std::vector<std::string> argv{bin};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

}  // namespace velmora::platform
