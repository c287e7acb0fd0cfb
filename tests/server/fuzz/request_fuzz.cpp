// libFuzzer target for the request handling: the bytes arrive in pieces the
// input chooses, and every answer is checked against a small web root with a
// secret beside it, links in and out, a directory and a FIFO.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "Velmora/platform/text_encoding.h"
#include "Velmora/server/request_handling.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

// Set by LLVMFuzzerInitialize before the first input runs, in canonical form so that links in the
// path are already resolved.
fs::path root;
// Differs from both servable texts, so a 200 answer carrying it fails the body check.
const std::string kSecret = "the secret outside the root";
const std::string kIndex = "<!doctype html><title>index</title>";
const std::string kScript = "export const x = 1;";

void writeFile(const fs::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary) << content;
}

// Aborting is what makes libFuzzer report a failure and keep the input. Unlike assert, this still
// works when NDEBUG is defined.
void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/velmora-request-fuzz-XXXXXX";
    fs::path base = ::mkdtemp(pattern);
    writeFile(base / "secret.txt", kSecret);
    fs::create_directories(base / "web" / "companion");
    writeFile(base / "web" / "index.html", kIndex);
    writeFile(base / "web" / "companion" / "index.html", kIndex);
    writeFile(base / "web" / "companion" / "app.js", kScript);
    // A relative target is resolved from the link's own folder: out.js leads to the secret above
    // the root, while in.js below stays inside it.
    fs::create_symlink("../secret.txt", base / "web" / "out.js");
    fs::create_symlink(base, base / "web" / "up");
    fs::create_symlink("companion/app.js", base / "web" / "in.js");
    ::mkfifo((base / "web" / "pipe.js").c_str(), 0600);
    root = fs::canonical(base / "web");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the piece size, so that splits land anywhere.
    const std::size_t piece = 1 + data[0] % 64;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string accumulated;
    http::ReceiveAction action = http::ReceiveAction::receiveMore;
    std::size_t offset = 0;
    while (action == http::ReceiveAction::receiveMore) {
        std::string_view received = input.substr(offset, piece);
        offset += received.size();
        action = http::receiveStep(accumulated, received, false, offset >= input.size());
    }
    if (action != http::ReceiveAction::answer) return 0;
    check(accumulated.size() <= http::kMaxRequestBytes);
    check(platform::isValidUtf8(accumulated));

    // Only a head that carries one of our two names can pass as ours.
    if (http::namesOwnHost(accumulated, 8123)) {
        check(accumulated.find("127.0.0.1:8123") != std::string::npos ||
              accumulated.find("localhost:8123") != std::string::npos);
    }

    std::optional<http::Response> response = http::answerRequest(accumulated, root);
    if (!response) return 0;
    if (response->status == "200 OK") {
        check(response->body == kIndex || response->body == kScript);
    } else {
        check(response->status == "404 Not Found" && response->body == "Not found");
    }
    const std::string head = http::responseHead(*response);
    check(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
    check(head.find("\r\n\r\n") == head.size() - 4);
    check(head.find("Content-Length: " + std::to_string(response->body.size()) + "\r\n") !=
          std::string::npos);

    // Decoding what was encoded byte by byte gives the bytes back.
    std::string_view target = input.substr(0, std::min<std::size_t>(input.size(), 256));
    if (platform::isValidUtf8(target)) {
        std::string encoded;
        static const char* hex = "0123456789ABCDEF";
        for (unsigned char c : target) {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 15]);
        }
        const platform::PercentDecoded decoded = platform::percentDecode(encoded);
        const bool nul = target.find('\0') != std::string_view::npos;
        check(decoded.text == target);
        check(decoded.fault ==
              (nul ? platform::PercentDecoded::Fault::holdsNul : platform::PercentDecoded::Fault::none));
    }
    return 0;
}
