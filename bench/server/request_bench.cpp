// The cost of answering one request without the sockets: parsing, decoding,
// locating the file below the root and reading it, against a plain read of the
// same file as the baseline.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Velmora/server/request_handling.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

// A scratch web root, removed when the benchmark ends.
struct WebRoot {
    WebRoot() {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/velmora-request-bench-XXXXXX";
        // canonical resolves symbolic links, so the root is the real path even where /tmp is a
        // link.
        path = fs::canonical(::mkdtemp(pattern));
        fs::create_directories(path / "companion");
        // The temporary stream closes at the end of the statement, so all 12,288 bytes are written
        // before anything reads the file.
        std::ofstream(path / "companion" / "main.js") << std::string(12 * 1024, 'x');
    }
    ~WebRoot() {
        // The overload with an error code reports a failure without throwing, which matters inside
        // a destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Created on first use and shared by the benchmarks, then removed when statics are destroyed at
// exit.
const fs::path& webRoot() {
    static const WebRoot root;
    return root.path;
}

void BM_AnswerExistingFile(benchmark::State& state) {
    const std::string request = "GET /companion/main.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(http::answerRequest(request, webRoot()));
}
BENCHMARK(BM_AnswerExistingFile);

void BM_AnswerMissingFile(benchmark::State& state) {
    const std::string request = "GET /companion/missing.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(http::answerRequest(request, webRoot()));
}
BENCHMARK(BM_AnswerMissingFile);

void BM_BaselinePlainRead(benchmark::State& state) {
    const fs::path file = webRoot() / "companion" / "main.js";
    for (auto _ : state) {
        // Opened anew in each iteration, so the baseline covers opening and closing as well as
        // reading.
        std::ifstream in(file, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        benchmark::DoNotOptimize(content);
    }
}
BENCHMARK(BM_BaselinePlainRead);

void BM_ReceiveWholeHead(benchmark::State& state) {
    const std::string head =
        "GET /companion/main.js HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
        "AppleWebKit/605.1.15 (KHTML, like Gecko)\r\nAccept: */*\r\nAccept-Language: en-GB\r\n\r\n";
    for (auto _ : state) {
        // Starts empty each time, so every iteration receives the complete head, blank line
        // included, in a single step.
        std::string accumulated;
        benchmark::DoNotOptimize(http::receiveStep(accumulated, head, false, false));
    }
}
BENCHMARK(BM_ReceiveWholeHead);

}  // namespace

BENCHMARK_MAIN();
