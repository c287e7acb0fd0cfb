/*
 * Decides when received bytes form a request, whether its Host is ours, and which file under the
 * root answers it. The server calls receiveStep() for each piece until it says answer or cancel,
 * then namesOwnHost(), answerRequest() and responseHead(). In answerRequest() the path is decoded,
 * joined to the root and resolved through its links, and only the resolved path is compared with
 * the root, so that a link or ".." leading out is refused. No state is kept between requests; the
 * accumulated text belongs to the caller.
 */
#include "Velmora/server/request_handling.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "Velmora/platform/text_encoding.h"

namespace velmora::http {

namespace fs = std::filesystem;

// The size is checked first, so an oversized request is cancelled even when it is complete;
// exactly kMaxRequestBytes still passes. Completeness comes before peerFinished, so a client that
// has finished sending is still answered.
ReceiveAction receiveStep(std::string& accumulated, std::string_view received, bool failed,
                          bool peerFinished) {
    accumulated.append(received);
    if (accumulated.size() > kMaxRequestBytes) return ReceiveAction::cancel;
    if (failed) return ReceiveAction::cancel;
    // A character split between two pieces makes the text invalid for the moment; that means
    // waiting for more, not failing.
    if (platform::isValidUtf8(accumulated) && accumulated.find("\r\n\r\n") != std::string::npos) {
        return ReceiveAction::answer;
    }
    return peerFinished ? ReceiveAction::cancel : ReceiveAction::receiveMore;
}

namespace {

// `lower` must already be in lower case. Only ASCII letters are folded, whatever the locale.
bool equalsCaseless(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

bool namesOwnHost(std::string_view request, std::uint16_t port) {
    const std::string_view head = request.substr(0, request.find("\r\n\r\n"));
    std::size_t lineStart = head.find("\r\n");
    if (lineStart == std::string_view::npos) return false;
    std::optional<std::string_view> host;
    bool afterHost = false;
    // The last line has no line break after it: its end is head.size(), and the next start, two
    // further on, ends the loop.
    for (lineStart += 2; lineStart <= head.size();) {
        std::size_t lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = head.size();
        const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        // A line folded onto the Host field would continue its value, which
        // then names something else.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            // Folded lines after another field are skipped, so a "Host:" inside them does not
            // count as a field.
            if (afterHost) return false;
            continue;
        }
        const std::size_t colon = line.find(':');
        afterHost = colon != std::string_view::npos && equalsCaseless(line.substr(0, colon), "host");
        if (!afterHost) continue;
        if (host) return false;  // two hosts: which one the client meant is anybody's guess
        host = trimmed(line.substr(colon + 1));
    }
    if (!host) return false;
    const std::string suffix = ":" + std::to_string(port);
    // The match is exact and the port is required: for port 8080, "localhost:8080" passes, while
    // "localhost" and "localhost:80" do not.
    return *host == "127.0.0.1" + suffix || *host == "localhost" + suffix;
}

namespace {

constexpr std::string_view kNotFoundBody = "Not found";

}  // namespace

// Extensions are compared with case, so ".PNG" gets the general type. As responses carry nosniff,
// browsers refuse a script or style sheet sent under that type; a new kind of asset needs its line
// here.
std::string_view contentTypeFor(const fs::path& file) {
    const std::string extension = file.extension().string();
    if (extension == ".html") return "text/html; charset=utf-8";
    if (extension == ".js") return "text/javascript; charset=utf-8";
    if (extension == ".css") return "text/css";
    if (extension == ".json") return "application/json";
    if (extension == ".jpg") return "image/jpeg";
    if (extension == ".png") return "image/png";
    return "application/octet-stream";
}

std::string fileNameFor(std::string_view decodedPath) {
    if (decodedPath == "/") return "index.html";
    if (decodedPath.empty()) return {};
    return std::string(decodedPath.substr(1));
}

// With root "/srv/page", "/etc/hosts" becomes "/srv/page/etc/hosts", but "../x" becomes "/srv/x".
// The result may thus lie outside the root until isInsideRoot() has judged it.
fs::path standardisedCandidate(const fs::path& root, std::string_view fileName) {
    // Concatenate rather than use operator/, which would replace the root with
    // a name that starts with "/".
    std::string joined = root.native();
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined.append(fileName);
    return fs::path(joined).lexically_normal();
}

namespace {

fs::path resolveStandardised(const fs::path& standardised) {
    char resolved[PATH_MAX];
    // realpath fails when a part of the path does not exist; weakly_canonical then resolves the
    // part that does, so a missing file is still compared by its real folder.
    if (::realpath(standardised.c_str(), resolved) != nullptr) return fs::path(resolved);
    std::error_code error;
    fs::path weak = fs::weakly_canonical(standardised, error);
    return error ? standardised : weak;
}

std::string procPath(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}

}  // namespace

fs::path resolveCandidate(const fs::path& root, std::string_view fileName) {
    return resolveStandardised(standardisedCandidate(root, fileName));
}

// Compares text only, so both paths must be resolved beforehand. The closing slash keeps
// "/srv/page-old/a" out of "/srv/page", and the root itself does not count as inside.
bool isInsideRoot(const fs::path& root, const fs::path& candidate) {
    std::string prefix = root.native();
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    const std::string& path = candidate.native();
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

CandidateFile::CandidateFile(const fs::path& root, std::string_view fileName) {
    const fs::path standardised = standardisedCandidate(root, fileName);
    // O_PATH names the file without opening it for reading, so a pipe does not block here and a
    // directory is accepted until read() turns it down.
    descriptor_ = ::open(standardised.c_str(), O_PATH | O_CLOEXEC);
    if (descriptor_ >= 0) {
        // The kernel resolved every link on the way; /proc names the result.
        char target[PATH_MAX];
        ssize_t length = ::readlink(procPath(descriptor_).c_str(), target, sizeof target);
        // A length that fills the whole buffer may mean a name cut short, so it is not used.
        if (length > 0 && length < static_cast<ssize_t>(sizeof target) && target[0] == '/') {
            path_.assign(target, target + length);
            viaProc_ = true;
            return;
        }
    }
    path_ = resolveStandardised(standardised);
}

CandidateFile::~CandidateFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<std::string> CandidateFile::read() const {
    struct stat info {};
    // The type is checked before the real open, which could block on a pipe or act on a device.
    if (descriptor_ < 0 || ::fstat(descriptor_, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // An O_PATH descriptor cannot be read from. Opening its /proc entry reaches the same file
    // whose path was checked, even if the name leads elsewhere by now.
    int fd =
        ::open(viaProc_ ? procPath(descriptor_).c_str() : path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string content(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    // Up to the size seen by fstat, or to the end for files that report none.
    while (info.st_size == 0 || filled < content.size()) {
        // With a reported size of 0 and 5000 bytes to read, full reads grow the buffer to 4096 and
        // then 8192, and the final resize cuts it to 5000.
        if (filled == content.size()) content.resize(content.size() + 4096);
        ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    content.resize(filled);
    return content;
}

// Without a value the server closes the connection unanswered; a file that cannot be served gives
// a 404 instead.
std::optional<Response> answerRequest(std::string_view request, const fs::path& root) {
    std::string_view firstLine = request.substr(0, request.find("\r\n"));
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0; start < firstLine.size() && pieces.size() < 2;) {
        std::size_t space = firstLine.find(' ', start);
        if (space == std::string_view::npos) space = firstLine.size();
        if (space > start) pieces.push_back(firstLine.substr(start, space - start));
        start = space + 1;
    }
    if (pieces.size() < 2 || pieces[0] != "GET") return std::nullopt;

    std::string_view target = pieces[1];
    // The query is cut off before decoding, so an encoded "%3F" stays part of the file name.
    target = target.substr(0, target.find('?'));
    const platform::PercentDecoded decoded = platform::percentDecode(target);
    if (!decoded && decoded.fault != platform::PercentDecoded::Fault::holdsNul) return std::nullopt;

    const std::string fileName = fileNameFor(decoded.text);
    // Path calls stop at a NUL byte, so "/index.html%00.png" would otherwise
    // be served as index.html under the PNG type.
    if (decoded.fault == platform::PercentDecoded::Fault::holdsNul) {
        return Response{"404 Not Found", contentTypeFor(fs::path(fileName)), std::string(kNotFoundBody)};
    }
    const CandidateFile candidate(root, fileName);
    // The type comes from the resolved path, so a link is typed by its target, and a missing
    // "a.js" gives a 404 with the script type.
    Response response{"404 Not Found", contentTypeFor(candidate.path()), std::string(kNotFoundBody)};
    if (!isInsideRoot(root, candidate.path())) return response;
    if (std::optional<std::string> body = candidate.read()) {
        response.status = "200 OK";
        response.body = std::move(*body);
    }
    return response;
}

// Call this before the body is moved out of the response, since Content-Length is taken from it.
std::string responseHead(const Response& response) {
    std::string head;
    head.reserve(512);
    head.append("HTTP/1.1 ").append(response.status).append("\r\n");
    head.append("Content-Type: ").append(response.contentType).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(response.body.size())).append("\r\n");
    head.append(
        "Connection: close\r\n"
        "Cache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; "
        "img-src 'self' data:; connect-src 'none'; object-src 'none'; base-uri 'none'\r\n"
        "\r\n");
    return head;
}

}  // namespace velmora::http
