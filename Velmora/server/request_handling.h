#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The request handling of the local web server as plain functions, apart from
// any socket, so that the connection code, the tests and the fuzzer all drive
// the same rules.
namespace velmora::http {

// The most a connection may send before its header block is complete, and the
// largest piece asked of the socket at once.
inline constexpr std::size_t kMaxRequestBytes = 16384;

enum class ReceiveAction {
    receiveMore,  // keep the connection and ask for more bytes
    answer,       // the header block is complete: answer `accumulated`
    cancel,       // close the connection without a response
};

// One completion of a receive: folds `received` into `accumulated` and says
// what the connection does next. `failed` is a receive error, `peerFinished`
// the end of the peer's stream.
ReceiveAction receiveStep(std::string& accumulated, std::string_view received, bool failed,
                          bool peerFinished);

// True when the head names this server as its host: one Host field, whose
// value is "127.0.0.1:PORT" or "localhost:PORT" with the port we listen on.
// A page elsewhere that points its own name at 127.0.0.1 reaches the port
// with that name as the host, and must never read an answer.
bool namesOwnHost(std::string_view request, std::uint16_t port);

// The Content-Type for a file, by its extension (case-sensitive).
std::string_view contentTypeFor(const std::filesystem::path& file);

// The file name a decoded request path stands for: "/" is the index page,
// anything else loses its first character.
std::string fileNameFor(std::string_view decodedPath);

// The root with `fileName` appended as a path (never replacing the root, even
// when the name starts with "/"), then "." and ".." removed.
std::filesystem::path standardisedCandidate(const std::filesystem::path& root, std::string_view fileName);

// The standardised candidate with its links resolved as far as the path
// exists.
std::filesystem::path resolveCandidate(const std::filesystem::path& root, std::string_view fileName);

// True when `candidate` lies below `root` (the root folder itself does not).
bool isInsideRoot(const std::filesystem::path& root, const std::filesystem::path& candidate);

// The file a request names, located without opening it for reading, so that
// looking at a device or FIFO has no effect and the file that is read is the
// one whose resolved path was checked.
class CandidateFile {
public:
    CandidateFile(const std::filesystem::path& root, std::string_view fileName);
    ~CandidateFile();
    CandidateFile(const CandidateFile&) = delete;
    CandidateFile& operator=(const CandidateFile&) = delete;

    // The standardised, link-resolved path.
    const std::filesystem::path& path() const { return path_; }

    // The whole content of a regular file; nothing for a missing, unreadable
    // or special file (a directory, a FIFO, a device).
    std::optional<std::string> read() const;

private:
    int descriptor_ = -1;   // O_PATH: opens nothing
    bool viaProc_ = false;  // /proc names the descriptor
    std::filesystem::path path_;
};

struct Response {
    std::string status;  // "200 OK" or "404 Not Found"
    std::string_view contentType;
    std::string body;
};

// The response to a complete, UTF-8 header block, read from below `root`
// (already link-resolved); nothing when the connection is to be closed
// without a response.
std::optional<Response> answerRequest(std::string_view request, const std::filesystem::path& root);

// The status line and the fixed header lines, ending with the empty line.
std::string responseHead(const Response& response);

}  // namespace velmora::http
