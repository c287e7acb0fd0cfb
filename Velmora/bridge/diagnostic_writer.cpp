/*
 * Parks report bytes per file and replaces the files on a serial queue, so callers do not wait for
 * the disk. write() stores the bytes under a mutex and queues a job, which takes them out,
 * replaces the file with the mutex released, then records the outcome for problem() and the
 * teller.
 */
#include "Velmora/bridge/diagnostic_writer.h"

#include <cstdio>
#include <cstring>

#include "Velmora/platform/atomic_file.h"

namespace velmora {

namespace {

std::string errorText(int error) {
    char buffer[256];
    // This form of strerror_r may answer a static string and leave the buffer untouched, so the
    // returned pointer is what counts.
    return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

void DiagnosticWriter::tellOnStandardError(const std::string& sentence) {
    std::fprintf(stderr, "velmora: %s\n", sentence.c_str());
}

DiagnosticWriter::DiagnosticWriter(std::shared_ptr<platform::SerialQueue> queue, Teller tell)
    : queue_(std::move(queue)) {
    shared_->tell = std::move(tell);
}

std::string DiagnosticWriter::problem() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->problem;
}

DiagnosticWriter::~DiagnosticWriter() = default;

void DiagnosticWriter::write(const std::filesystem::path& file, std::string bytes) {
    {
        std::lock_guard lock(shared_->mutex);
        auto [slot, inserted] = shared_->waiting.insert_or_assign(file, std::move(bytes));
        // A write for this file is already queued: it will take the newest bytes.
        if (!inserted) return;
    }
    // Captures the shared block, not `this`, so a queued job can still run after the writer is
    // destroyed.
    queue_->async([shared = shared_, file] {
        std::string bytes;
        {
            std::lock_guard lock(shared->mutex);
            auto found = shared->waiting.find(file);
            if (found == shared->waiting.end()) return;
            bytes = std::move(found->second);
            // Erased before the disk work: a write() arriving meanwhile inserts anew and queues
            // its own job, so its bytes are not lost.
            shared->waiting.erase(found);
        }
        const int error = replaceAtomicallyOrError(file, bytes);
        std::string sentence;
        if (error) {
            sentence = "Could not write diagnostics to " + file.parent_path().string() + " (" + errorText(error) +
                       "); the reports there are out of date.";
        }
        bool tell = false;
        {
            std::lock_guard lock(shared->mutex);
            // A success clears `problem` but not `told`, so the same failure after a recovery
            // stays untold.
            tell = error && sentence != shared->told;
            if (tell) shared->told = sentence;
            shared->problem = sentence;
        }
        if (tell && shared->tell) shared->tell(sentence);
    });
}

bool DiagnosticWriter::replaceAtomically(const std::filesystem::path& file, const std::string& bytes) {
    return replaceAtomicallyOrError(file, bytes) == 0;
}

int DiagnosticWriter::replaceAtomicallyOrError(const std::filesystem::path& file, const std::string& bytes) {
    return platform::replaceFile(file, bytes, 0644).error;
}

}  // namespace velmora
