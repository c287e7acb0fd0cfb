#include "Velmora/bridge/diagnostic_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace velmora {

namespace {

std::string errorText(int error) {
    char buffer[256];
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
    queue_->async([shared = shared_, file] {
        std::string bytes;
        {
            std::lock_guard lock(shared->mutex);
            auto found = shared->waiting.find(file);
            if (found == shared->waiting.end()) return;
            bytes = std::move(found->second);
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
    std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return errno;
    int error = ::fchmod(fd, 0644) == 0 ? 0 : errno;
    std::size_t written = 0;
    while (!error && written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !error) error = errno;
    if (!error) {
        if (std::rename(name.data(), file.c_str()) == 0) return 0;
        error = errno;
    }
    ::unlink(name.data());
    return error;
}

}  // namespace velmora
