#include "Velmora/server/local_web_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <chrono>
#include <future>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <asio.hpp>

#include "Velmora/server/request_handling.h"

namespace velmora {

namespace {

using asio::ip::tcp;

void closeOnExec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Running out of descriptors or memory passes once connections close; the
// listener waits a moment and accepts again instead of failing for good.
bool isTransientAcceptError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// A connection that went away before it was accepted is none of ours.
bool isVanishedPeer(int error) {
    return error == ECONNABORTED || error == EPROTO || error == EINTR || error == EPERM;
}

// Most requests arrive whole and their answers fit the socket buffer, so a
// connection is served with plain system calls at once; only one that must
// wait is handed to the reactor, registered as `socket`.
struct Connection {
    Connection(std::uint64_t id, int fd, std::uint16_t port)
        : id(id), fd(fd), port(port), accepted(std::chrono::steady_clock::now()) {}
    ~Connection() {
        if (!socket && fd >= 0) ::close(fd);
    }

    std::uint64_t id;
    int fd;
    std::uint16_t port;  // of the listener that accepted it
    std::chrono::steady_clock::time_point accepted;
    std::optional<tcp::socket> socket;
    // Set with the socket; closes a held connection that overruns its time.
    std::optional<asio::steady_timer> deadline;
    bool answering = false;  // the request is complete
    std::string request;
    std::string head;
    std::string body;
    // Counts bytes over head and body together, so one number is enough to resume a partial send.
    std::size_t sent = 0;
    bool open = true;
};

}  // namespace

struct LocalWebServer::Core {
    Core(std::filesystem::path root, std::size_t maxConnections, std::chrono::milliseconds requestDeadline)
        : root(std::move(root)), maxConnections(maxConnections), requestDeadline(requestDeadline) {}

    // Declared first so that it outlives every socket below.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(io);
    std::filesystem::path root;
    const std::size_t maxConnections;
    const std::chrono::milliseconds requestDeadline;
    std::optional<tcp::acceptor> listener;
    std::uint16_t listenerPort = 0;
    asio::steady_timer acceptRetry{io};
    // The held connections, oldest first.
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
    std::uint64_t nextConnection = 1;
    // Bumped whenever the listener is replaced or closed, so that a stale
    // accept completion is recognised.
    std::uint64_t listenerGeneration = 0;
    // One receive buffer for every connection: a stalled client then costs
    // only the bytes it has actually sent.
    std::array<char, http::kMaxRequestBytes> scratch{};
    std::function<void(std::string)> reportFailure;
    std::thread worker;

    // Runs `work` on the worker and returns when it has finished.
    template <typename Work>
    auto onWorker(Work work) -> decltype(work()) {
        // Waiting for the future on the worker itself would block the one thread that could
        // complete it, so the work runs in place there. From other threads, an exception thrown by
        // the work reaches the caller through the future.
        if (io.get_executor().running_in_this_thread()) return work();
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    void waitForConnections(std::uint64_t generation);
    void acceptPending(std::uint64_t generation);
    void receive(const std::shared_ptr<Connection>& connection);
    void answer(const std::shared_ptr<Connection>& connection);
    void send(const std::shared_ptr<Connection>& connection);
    void wait(const std::shared_ptr<Connection>& connection, tcp::socket::wait_type what);
    bool hold(const std::shared_ptr<Connection>& connection);
    bool makeRoom();
    void armDeadline(const std::shared_ptr<Connection>& connection, std::chrono::steady_clock::time_point due);
    void cancel(const std::shared_ptr<Connection>& connection);
    void closeListener();
    void closeEverything();
};

void LocalWebServer::Core::waitForConnections(std::uint64_t generation) {
    // Only waits for readiness; the accepting is done by accept4 in acceptPending(). Each wait
    // reports once, so it has to be armed again after the backlog is drained.
    listener->async_wait(tcp::acceptor::wait_read, [this, generation](std::error_code error) {
        if (generation != listenerGeneration || !listener) return;
        if (error == asio::error::operation_aborted) return;
        if (error) {
            if (reportFailure) reportFailure(error.message());
            return;
        }
        acceptPending(generation);
    });
}

void LocalWebServer::Core::acceptPending(std::uint64_t generation) {
    // A bounded batch, so that a flood of connections cannot starve the ones
    // already open; the rest follow after them.
    for (int batch = 0; batch < 64; ++batch) {
        int fd = ::accept4(listener->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                waitForConnections(generation);
            } else if (isVanishedPeer(error)) {
                continue;
            } else if (isTransientAcceptError(error)) {
                acceptRetry.expires_after(std::chrono::milliseconds(50));
                acceptRetry.async_wait([this, generation](std::error_code waitError) {
                    if (!waitError && generation == listenerGeneration && listener) acceptPending(generation);
                });
            } else if (reportFailure) {
                reportFailure(std::system_category().message(error));
            }
            return;
        }
        receive(std::make_shared<Connection>(nextConnection++, fd, listenerPort));
    }
    asio::post(io, [this, generation] {
        if (generation == listenerGeneration && listener) acceptPending(generation);
    });
}

void LocalWebServer::Core::receive(const std::shared_ptr<Connection>& connection) {
    for (;;) {
        ssize_t received = ::recv(connection->fd, scratch.data(), scratch.size(), 0);
        if (received < 0 && errno == EINTR) continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait(connection, tcp::socket::wait_read);
            return;
        }
        // An error (-1) and an end of stream (0) both become an empty piece; the two flags passed
        // along tell receiveStep() which it was.
        const std::string_view piece(scratch.data(), received > 0 ? static_cast<std::size_t>(received) : 0);
        switch (http::receiveStep(connection->request, piece, received < 0, received == 0)) {
            case http::ReceiveAction::receiveMore:
                continue;
            case http::ReceiveAction::answer:
                answer(connection);
                return;
            case http::ReceiveAction::cancel:
                cancel(connection);
                return;
        }
    }
}

void LocalWebServer::Core::answer(const std::shared_ptr<Connection>& connection) {
    std::optional<http::Response> response;
    if (http::namesOwnHost(connection->request, connection->port)) {
        response = http::answerRequest(connection->request, root);
    }
    std::string().swap(connection->request);
    if (!response) {
        cancel(connection);
        return;
    }
    connection->head = http::responseHead(*response);
    connection->body = std::move(response->body);
    connection->answering = true;
    if (connection->deadline) armDeadline(connection, std::chrono::steady_clock::now() + requestDeadline);
    send(connection);
}

void LocalWebServer::Core::send(const std::shared_ptr<Connection>& connection) {
    const std::size_t headSize = connection->head.size();
    const std::size_t total = headSize + connection->body.size();
    while (connection->sent < total) {
        iovec parts[2];
        int count = 0;
        const std::size_t sent = connection->sent;
        // With a head of 300 bytes and a body of 1000, the first call offers both parts. If 450
        // bytes went out, the next pass takes the other branch and offers the body from offset
        // 150, the remaining 850 bytes.
        if (sent < headSize) {
            parts[count++] = {connection->head.data() + sent, headSize - sent};
            parts[count++] = {connection->body.data(), connection->body.size()};
        } else {
            parts[count++] = {connection->body.data() + (sent - headSize), total - sent};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default.
        ssize_t written = ::sendmsg(connection->fd, &message, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait(connection, tcp::socket::wait_write);
            return;
        }
        if (written < 0) break;  // send errors end the connection like a finished send
        connection->sent += static_cast<std::size_t>(written);
    }
    // Reached after success too: each connection carries one answer, and closing it matches the
    // "Connection: close" header.
    cancel(connection);
}

void LocalWebServer::Core::wait(const std::shared_ptr<Connection>& connection, tcp::socket::wait_type what) {
    if (!connection->socket && !hold(connection)) {
        cancel(connection);
        return;
    }
    connection->socket->async_wait(what, [this, connection, what](std::error_code error) {
        if (!connection->open) return;
        if (error) {
            cancel(connection);
        } else if (what == tcp::socket::wait_read) {
            receive(connection);
        } else {
            send(connection);
        }
    });
}

bool LocalWebServer::Core::hold(const std::shared_ptr<Connection>& connection) {
    if (!makeRoom()) return false;
    std::error_code error;
    connection->socket.emplace(io);
    connection->socket->assign(tcp::v4(), connection->fd, error);
    if (error) {
        connection->socket.reset();
        return false;
    }
    connections.emplace(connection->id, connection);
    connection->deadline.emplace(io);
    const auto start = connection->answering ? std::chrono::steady_clock::now() : connection->accepted;
    armDeadline(connection, start + requestDeadline);
    return true;
}

// The cap keeps a flood of connections from taking the descriptors the rest
// of the process needs. A connection still waiting for its request makes way
// for the newcomer, oldest first: idle and half-sent connections then never
// lock the page's own requests out, which come whole at once. Only when every
// held connection is answering is the newcomer closed at once.
bool LocalWebServer::Core::makeRoom() {
    if (connections.size() < maxConnections) return true;
    for (const auto& [id, held] : connections) {
        if (held->answering) continue;
        cancel(std::shared_ptr<Connection>(held));
        return true;
    }
    return false;
}

void LocalWebServer::Core::armDeadline(const std::shared_ptr<Connection>& connection,
                                       std::chrono::steady_clock::time_point due) {
    connection->deadline->expires_at(due);
    connection->deadline->async_wait([this, weak = std::weak_ptr<Connection>(connection)](std::error_code error) {
        std::shared_ptr<Connection> expired = weak.lock();
        if (error || !expired || !expired->open) return;
        // Armed again after this completion was queued: not due yet.
        if (expired->deadline->expiry() > std::chrono::steady_clock::now()) return;
        cancel(expired);
    });
}

void LocalWebServer::Core::cancel(const std::shared_ptr<Connection>& connection) {
    if (!connection->open) return;
    connection->open = false;
    if (connection->deadline) connection->deadline->cancel();
    if (connection->socket) {
        std::error_code ignored;
        connection->socket->close(ignored);
        connections.erase(connection->id);
    } else {
        ::close(connection->fd);
    }
    connection->fd = -1;
}

void LocalWebServer::Core::closeListener() {
    // Goes up even without a listener. Handlers already queued with the old number then stop,
    // including those that would arrive with no error.
    ++listenerGeneration;
    acceptRetry.cancel();
    if (listener) {
        std::error_code ignored;
        listener->close(ignored);
        listener.reset();
    }
}

void LocalWebServer::Core::closeEverything() {
    closeListener();
    // Each connection is marked closed first, so the completions that the
    // close aborts find it gone and do nothing.
    auto open = std::move(connections);
    connections.clear();
    for (auto& [id, connection] : open) {
        connection->open = false;
        connection->deadline->cancel();
        std::error_code ignored;
        connection->socket->close(ignored);
        connection->fd = -1;
    }
}

LocalWebServer::LocalWebServer(const std::filesystem::path& root, platform::MainThread& mainThread,
                               std::size_t maxConnections, std::chrono::milliseconds requestDeadline)
    : mainThread_(mainThread), alive_(std::make_shared<int>(0)) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(root, error);
    if (error) absolute = root;
    root_ = std::filesystem::weakly_canonical(absolute, error);
    if (error) root_ = absolute.lexically_normal();

    core_ = std::make_unique<Core>(root_, maxConnections == 0 ? 1 : maxConnections, requestDeadline);
    core_->reportFailure = [this, alive = std::weak_ptr<int>(alive_)](std::string failure) {
        mainThread_.post([this, alive, failure = std::move(failure)] {
            if (alive.expired()) return;
            if (onFailure) onFailure(failure);
        });
    };
    core_->worker = std::thread([core = core_.get()] {
        ::pthread_setname_np(::pthread_self(), std::string(kQueueLabel).substr(0, 15).c_str());
        core->io.run();
    });
}

LocalWebServer::~LocalWebServer() {
    // The order matters: the sockets are closed while the loop still runs, then the guard is
    // dropped so that run() can return, and only then is the thread joined. Joining with the guard
    // in place would never end.
    stop();
    // Every aborted completion still runs; then the worker runs out of work.
    core_->keepRunning.reset();
    core_->worker.join();
    alive_.reset();
}

std::optional<std::string> LocalWebServer::start(ReadyCallback ready) {
    return core_->onWorker([this, &ready]() -> std::optional<std::string> {
        Core& core = *core_;
        tcp::acceptor acceptor(core.io);
        const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
        std::error_code error;
        acceptor.open(loopback.protocol(), error);
        if (!error) closeOnExec(acceptor.native_handle());
        if (!error) acceptor.bind(loopback, error);
        if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (!error) acceptor.non_blocking(true, error);
        std::uint16_t port = 0;
        if (!error) port = acceptor.local_endpoint(error).port();
        if (error) return error.message();

        core.closeListener();
        core.listener.emplace(std::move(acceptor));
        core.listenerPort = port;
        core.waitForConnections(core.listenerGeneration);
        mainThread_.post([alive = std::weak_ptr<int>(alive_), ready = std::move(ready), port] {
            if (alive.expired() || !ready) return;
            ready(port);
        });
        return std::nullopt;
    });
}

void LocalWebServer::stop() {
    core_->onWorker([this] { core_->closeEverything(); });
}

std::size_t LocalWebServer::connectionCount() const {
    return core_->onWorker([this] { return core_->connections.size(); });
}

}  // namespace velmora
