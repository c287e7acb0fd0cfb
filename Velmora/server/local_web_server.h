#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Velmora/platform/executor.h"

namespace velmora {

// Serves the companion page's files from one folder to our own web view:
// HTTP/1.1 on 127.0.0.1 at a port the system chooses, one GET per connection,
// files only, and fixed headers that forbid caching, sniffing and network
// access by the page's scripts.
//
// Any local process can connect, so what a connection may hold is bounded:
// at most `maxConnections` are held open at once, a request must arrive
// within `requestDeadline` of the connection and its answer be taken within
// as long again, and only requests naming 127.0.0.1 or localhost with our
// port as their Host are answered.
//
// The listener, every connection and all file reads run on the server's own
// worker, one thread named after `kQueueLabel`. Only the ready and failure
// notifications reach the main thread, and none of them runs once the server
// has been destroyed.
class LocalWebServer {
public:
    static constexpr const char* kQueueLabel = "local.web.assets";

    using ReadyCallback = std::function<void(std::uint16_t port)>;
    using FailureCallback = std::function<void(const std::string& failure)>;

    // Far more than the page's own loads ever hold at once (WebKit opens a
    // handful per host), far fewer than the process's descriptors.
    static constexpr std::size_t kMaxConnections = 32;
    static constexpr std::chrono::milliseconds kRequestDeadline{5000};

    // Stores `root` with its links resolved and starts the worker; no socket yet.
    LocalWebServer(const std::filesystem::path& root, platform::MainThread& mainThread,
                   std::size_t maxConnections = kMaxConnections,
                   std::chrono::milliseconds requestDeadline = kRequestDeadline);
    // Stops the server and joins its worker.
    ~LocalWebServer();

    LocalWebServer(const LocalWebServer&) = delete;
    LocalWebServer& operator=(const LocalWebServer&) = delete;

    // Binds the listener and starts accepting. Returns the failure text when
    // the listener cannot be created, with nothing changed; otherwise `ready`
    // is posted to the main thread with the port. Starting again replaces the
    // listener (open connections stay).
    std::optional<std::string> start(ReadyCallback ready);

    // Closes the listener and cancels every open connection; returns once they
    // have been cancelled. Any thread; safe to call repeatedly.
    void stop();

    const std::filesystem::path& root() const { return root_; }

    // Connections held open (waiting for their request or for the client to
    // take the answer). Any thread but the worker.
    std::size_t connectionCount() const;

    // Told on the main thread when the listener fails after it started.
    FailureCallback onFailure;

private:
    struct Core;

    std::filesystem::path root_;
    platform::MainThread& mainThread_;
    // Posted notifications hold this weakly and do nothing once it is gone.
    std::shared_ptr<int> alive_;
    std::unique_ptr<Core> core_;
};

}  // namespace velmora
