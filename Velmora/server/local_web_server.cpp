#include "Velmora/server/local_web_server.h"

#include <fcntl.h>
#include <pthread.h>

#include <array>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>
#include <unordered_map>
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
bool isTransientAcceptError(const std::error_code& error) {
    return error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system ||
           error == std::errc::no_buffer_space || error == std::errc::not_enough_memory ||
           error == std::errc::connection_aborted || error == std::errc::interrupted ||
           error == std::errc::protocol_error;
}

struct Connection {
    Connection(std::uint64_t id, tcp::socket socket) : id(id), socket(std::move(socket)) {}

    std::uint64_t id;
    tcp::socket socket;
    std::string request;
    std::string head;
    std::string body;
    bool open = true;
};

}  // namespace

struct LocalWebServer::Core {
    explicit Core(std::filesystem::path root) : root(std::move(root)) {}

    // Declared first so that it outlives every socket below.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(io);
    std::filesystem::path root;
    std::optional<tcp::acceptor> listener;
    asio::steady_timer acceptRetry{io};
    std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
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
        if (io.get_executor().running_in_this_thread()) return work();
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    void accept(std::uint64_t generation);
    void receive(const std::shared_ptr<Connection>& connection);
    void onReadable(const std::shared_ptr<Connection>& connection);
    void answer(const std::shared_ptr<Connection>& connection);
    void cancel(const std::shared_ptr<Connection>& connection);
    void closeListener();
    void closeEverything();
};

void LocalWebServer::Core::accept(std::uint64_t generation) {
    listener->async_accept([this, generation](std::error_code error, tcp::socket socket) {
        if (generation != listenerGeneration || !listener) return;
        if (error) {
            if (error == asio::error::operation_aborted) return;
            if (isTransientAcceptError(error)) {
                acceptRetry.expires_after(std::chrono::milliseconds(50));
                acceptRetry.async_wait([this, generation](std::error_code waitError) {
                    if (!waitError && generation == listenerGeneration && listener) accept(generation);
                });
                return;
            }
            if (reportFailure) reportFailure(error.message());
            return;
        }
        closeOnExec(socket.native_handle());
        std::error_code ignored;
        socket.non_blocking(true, ignored);
        auto connection = std::make_shared<Connection>(nextConnection++, std::move(socket));
        connections.emplace(connection->id, connection);
        receive(connection);
        accept(generation);
    });
}

void LocalWebServer::Core::receive(const std::shared_ptr<Connection>& connection) {
    connection->socket.async_wait(tcp::socket::wait_read, [this, connection](std::error_code error) {
        if (!connection->open) return;
        if (error) {
            cancel(connection);
            return;
        }
        onReadable(connection);
    });
}

void LocalWebServer::Core::onReadable(const std::shared_ptr<Connection>& connection) {
    std::error_code error;
    std::size_t received = connection->socket.read_some(asio::buffer(scratch), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
        receive(connection);
        return;
    }
    const bool finished = error == asio::error::eof;
    const bool failed = error && !finished;
    switch (http::receiveStep(connection->request, std::string_view(scratch.data(), received), failed,
                              finished)) {
        case http::ReceiveAction::receiveMore:
            receive(connection);
            break;
        case http::ReceiveAction::answer:
            answer(connection);
            break;
        case http::ReceiveAction::cancel:
            cancel(connection);
            break;
    }
}

void LocalWebServer::Core::answer(const std::shared_ptr<Connection>& connection) {
    std::optional<http::Response> response = http::answerRequest(connection->request, root);
    std::string().swap(connection->request);
    if (!response) {
        cancel(connection);
        return;
    }
    connection->head = http::responseHead(*response);
    connection->body = std::move(response->body);
    const std::array<asio::const_buffer, 2> message{asio::buffer(connection->head),
                                                    asio::buffer(connection->body)};
    asio::async_write(connection->socket, message,
                      [this, connection](std::error_code, std::size_t) { cancel(connection); });
}

void LocalWebServer::Core::cancel(const std::shared_ptr<Connection>& connection) {
    if (!connection->open) return;
    connection->open = false;
    std::error_code ignored;
    connection->socket.close(ignored);
    connections.erase(connection->id);
}

void LocalWebServer::Core::closeListener() {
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
    // Closing marks each connection first, so the completions that the close
    // aborts find it already gone and do nothing.
    auto open = std::move(connections);
    connections.clear();
    for (auto& [id, connection] : open) {
        connection->open = false;
        std::error_code ignored;
        connection->socket.close(ignored);
    }
}

LocalWebServer::LocalWebServer(const std::filesystem::path& root, platform::MainThread& mainThread)
    : mainThread_(mainThread), alive_(std::make_shared<int>(0)) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(root, error);
    if (error) absolute = root;
    root_ = std::filesystem::weakly_canonical(absolute, error);
    if (error) root_ = absolute.lexically_normal();

    core_ = std::make_unique<Core>(root_);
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
        std::uint16_t port = 0;
        if (!error) port = acceptor.local_endpoint(error).port();
        if (error) return error.message();

        core.closeListener();
        core.listener.emplace(std::move(acceptor));
        core.accept(core.listenerGeneration);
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
