// velmora-serve: serves a folder through the application's own LocalWebServer,
// for developing the companion page in a browser and for its browser tests.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "Velmora/platform/atomic_file.h"
#include "Velmora/platform/linux/runtime/glib_main_thread.h"
#include "Velmora/server/descriptor_limit.h"
#include "Velmora/server/local_web_server.h"
#include "tools/usage/usage.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "velmora-serve";

constexpr const char* kUsage =
    "Usage: velmora-serve [--port-file FILE] DIR\n"
    "Serves the files of DIR on http://127.0.0.1 at a port the system chooses,\n"
    "the way the application serves its page, until interrupted.\n"
    "\n"
    "  --port-file FILE  also write the port to FILE once listening\n"
    "  -h, --help        show this help\n"
    "      --version     print the version and exit\n";

// Filled by the argument loop in main; an unset portFile means no file is written or removed,
// which differs from an empty path, refused after the loop.
struct Options {
    fs::path root;
    std::optional<fs::path> portFile;
};

int usageError(const std::string& message) { return velmora::tools::usageError(kProgram, message); }

// Written beside its final name and renamed, so that a reader polling for the
// file never sees it half written.
bool writePortFile(const fs::path& file, std::uint16_t port, std::string& failure) {
    // The number ends in a newline, so port 8080 gives the five bytes "8080\n". The reason for a
    // failure travels back through the out parameter and is left untouched on success.
    const auto replaced = velmora::platform::replaceFile(file, std::to_string(port) + "\n", 0644);
    if (!replaced) failure = "cannot write " + file.string() + ": " + std::strerror(replaced.error);
    return static_cast<bool>(replaced);
}

}  // namespace

int main(int argc, char** argv) {
    velmora::raiseDescriptorLimit();
    Options options;
    bool haveRoot = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        // Help and version answer as soon as they are reached, so they win over mistakes later on
        // the line but not over earlier ones: "--bad --help" is refused.
        if (argument == "-h" || argument == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (argument == "--version") {
            velmora::tools::printVersion(kProgram);
            return 0;
        }
        if (argument == "--port-file") {
            if (i + 1 >= argc) return usageError("--port-file needs a file name");
            options.portFile = argv[++i];
        } else if (argument.rfind("--port-file=", 0) == 0) {
            // "--port-file=/tmp/p" leaves "/tmp/p"; a bare "--port-file=" leaves an empty path,
            // caught after the loop together with an empty separate argument.
            options.portFile = std::string(argument.substr(std::strlen("--port-file=")));
        } else if (argument == "--") {
            // Exactly one argument must follow, which lets a folder's name begin with a dash: for
            // "velmora-serve -- -x", i is 1 and argc is 3, so "-x" becomes the root. A lone "-"
            // needs no such help, since the option test below asks for more than one character.
            if (i + 2 != argc || haveRoot) return usageError("expected exactly one folder");
            options.root = argv[++i];
            haveRoot = true;
        } else if (argument.size() > 1 && argument[0] == '-') {
            return usageError("unknown option '" + std::string(argument) + "'");
        } else {
            if (haveRoot) return usageError("expected exactly one folder");
            options.root = argument;
            haveRoot = true;
        }
    }
    if (!haveRoot) return usageError("no folder given");
    if (options.portFile && options.portFile->empty()) return usageError("--port-file needs a file name");
    std::error_code error;
    // The error_code overloads report through their argument instead of throwing, so an unreadable
    // path ends in a usage message too.
    if (!fs::is_directory(options.root, error)) {
        const bool exists = fs::exists(options.root, error);
        return usageError((exists ? "not a folder: " : "no such folder: ") + options.root.string());
    }

    // Blocked before the server's worker exists, so that it inherits the mask
    // and only the waiting thread below ever takes these signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the browser has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    velmora::platform::GLibMainThread mainThread;
    int status = 0;
    {
        // The inner scope destroys the server before mainThread, which it was given by reference.
        // The callbacks capture status and mainThread by reference too, so both must be declared
        // outside it.
        velmora::LocalWebServer server(options.root, mainThread);
        server.onFailure = [&](const std::string& failure) {
            std::cerr << "velmora-serve: the listener failed: " << failure << "\n";
            status = 1;
            mainThread.quit();
        };
        // The port is known only once listening has begun. The file is written before the address
        // is printed, so whoever has read that line can already open the file; std::endl flushes
        // it at once even into a pipe.
        std::optional<std::string> failure = server.start([&](std::uint16_t port) {
            if (options.portFile) {
                std::string writeFailure;
                if (!writePortFile(*options.portFile, port, writeFailure)) {
                    std::cerr << "velmora-serve: " << writeFailure << "\n";
                    status = 1;
                    mainThread.quit();
                    return;
                }
            }
            std::cout << "http://127.0.0.1:" << port << "/" << std::endl;
        });
        if (failure) {
            std::cerr << "velmora-serve: cannot listen on 127.0.0.1: " << *failure << "\n";
            return 1;
        }

        std::atomic<bool> signalled{false};
        // sigwait takes a signal that is blocked and pending, so one arriving before this thread
        // starts is not lost. The thread then ends the main loop from outside, in ordinary code
        // rather than in a signal handler.
        std::thread signalWaiter([&] {
            int signal = 0;
            sigwait(&stopSignals, &signal);
            // Set before quit, so that once run returns because of a signal, main sees the flag
            // and sends no second one.
            signalled = true;
            mainThread.quit();
        });
        mainThread.run();
        // Ended by a failure rather than a signal: wake the waiter ourselves.
        if (!signalled) pthread_kill(signalWaiter.native_handle(), SIGTERM);
        // The lambda uses locals of this scope, and destroying a joinable std::thread terminates
        // the program, so the join has to come before the scope ends.
        signalWaiter.join();
        server.stop();
    }
    // After a clean stop the file would name a port nobody serves. A failed removal does not
    // change the exit status.
    if (options.portFile && status == 0) {
        std::error_code ignored;
        fs::remove(*options.portFile, ignored);
    }
    return status;
}
