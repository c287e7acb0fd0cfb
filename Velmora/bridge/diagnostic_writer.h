#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Velmora/platform/executor.h"

namespace velmora {

// Writes report files on a background queue, each by an atomic replace.
// Reports are snapshots: when writes for one file come faster than the disk
// takes them, only the newest waiting one is kept. A failed write is skipped;
// the next report tries again.
class DiagnosticWriter {
public:
    explicit DiagnosticWriter(std::shared_ptr<platform::SerialQueue> queue);
    ~DiagnosticWriter();
    DiagnosticWriter(const DiagnosticWriter&) = delete;
    DiagnosticWriter& operator=(const DiagnosticWriter&) = delete;

    // Any thread; returns at once.
    void write(const std::filesystem::path& file, std::string bytes);

    // Replaces `file` with `bytes` through a uniquely named temporary file
    // beside it. False when anything failed; no temporary is left behind.
    static bool replaceAtomically(const std::filesystem::path& file, const std::string& bytes);

    const std::shared_ptr<platform::SerialQueue>& queue() const { return queue_; }

private:
    struct Shared {
        std::mutex mutex;
        std::map<std::filesystem::path, std::string> waiting;
    };
    std::shared_ptr<platform::SerialQueue> queue_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace velmora
