#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Velmora/platform/executor.h"

namespace velmora {

// Writes report files on a background queue, each by an atomic replace.
// Reports are snapshots: when writes for one file come faster than the disk
// takes them, only the newest waiting one is kept. A failed write is skipped;
// the next report tries again. A failure is never silent: its sentence is
// kept for problem() until a write succeeds, and told once, when it begins.
class DiagnosticWriter {
public:
    using Teller = std::function<void(const std::string& sentence)>;
    // Prints the sentence on standard error.
    static void tellOnStandardError(const std::string& sentence);

    // `tell` runs on the queue with each new failure sentence: a folder that
    // stays unwritable, or fails again the same way, is told once.
    explicit DiagnosticWriter(std::shared_ptr<platform::SerialQueue> queue, Teller tell = tellOnStandardError);
    ~DiagnosticWriter();
    DiagnosticWriter(const DiagnosticWriter&) = delete;
    DiagnosticWriter& operator=(const DiagnosticWriter&) = delete;

    // Any thread; returns at once.
    void write(const std::filesystem::path& file, std::string bytes);

    // Replaces `file` with `bytes` through a uniquely named temporary file
    // beside it. False when anything failed; no temporary is left behind.
    static bool replaceAtomically(const std::filesystem::path& file, const std::string& bytes);
    // The same, answering the error number of the failure (0 on success).
    static int replaceAtomicallyOrError(const std::filesystem::path& file, const std::string& bytes);

    // Any thread. The last failure as a sentence for the user, naming the
    // folder and the reason; empty while writes succeed.
    std::string problem() const;

    const std::shared_ptr<platform::SerialQueue>& queue() const { return queue_; }

private:
    struct Shared {
        std::mutex mutex;
        std::map<std::filesystem::path, std::string> waiting;
        std::string problem;
        std::string told;  // each sentence goes to the teller once
        Teller tell;
    };
    std::shared_ptr<platform::SerialQueue> queue_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace velmora
