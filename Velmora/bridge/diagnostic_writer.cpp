/*
 * Keeps the newest bytes for each path in a map that callers and queued jobs share under one
 * mutex. An entry in the map means that a job for its path is still to pick it up, so a first
 * write queues a job and later ones only swap the bytes. The job takes its entry out before it
 * touches the disk, so a write that arrives during the disk work queues a new job.
 */
#include "Velmora/bridge/diagnostic_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace velmora {

DiagnosticWriter::DiagnosticWriter(std::shared_ptr<platform::SerialQueue> queue) : queue_(std::move(queue)) {}

DiagnosticWriter::~DiagnosticWriter() = default;

void DiagnosticWriter::write(const std::filesystem::path& file, std::string bytes) {
    {
        std::lock_guard lock(shared_->mutex);
        auto [slot, inserted] = shared_->waiting.insert_or_assign(file, std::move(bytes));
        // A write for this file is already queued: it will take the newest bytes.
        if (!inserted) return;
    }
    // The job owns the shared state rather than the writer, so it can still run after the writer
    // is destroyed.
    queue_->async([shared = shared_, file] {
        std::string bytes;
        {
            std::lock_guard lock(shared->mutex);
            auto found = shared->waiting.find(file);
            if (found == shared->waiting.end()) return;
            bytes = std::move(found->second);
            shared->waiting.erase(found);
        }
        replaceAtomically(file, bytes);
    });
}

bool DiagnosticWriter::replaceAtomically(const std::filesystem::path& file, const std::string& bytes) {
    // The temporary sits in the target's own directory because rename cannot cross file systems.
    std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    // mkstemp creates the file readable by its owner only; this lets other users read the report.
    bool ok = ::fchmod(fd, 0644) == 0;
    std::size_t written = 0;
    while (ok && written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (ok && std::rename(name.data(), file.c_str()) == 0) return true;
    ::unlink(name.data());
    return false;
}

}  // namespace velmora
