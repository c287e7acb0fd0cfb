/*
 * Fills a temporary file and swaps it in by rename, stopping at the first checked step that fails.
 * Once the temporary file exists, such failures leave through one lambda that removes it and
 * reports the error with its step.
 */
#include "Velmora/platform/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace velmora::platform {

FileReplacement replaceFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                            const std::function<void(const struct stat&)>& beforeRename) {
    using Step = FileReplacement::Step;
    // A bare name such as "a.json" has no parent, so "." stands in.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    // Hidden, and unique among processes as well as threads.
    const std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return {errno, Step::create};
    // `error` is taken by value, so errno is kept before close and unlink can change it.
    auto fail = [&](int error, Step step, bool open) {
        if (open) ::close(fd);
        ::unlink(temp.data());
        return FileReplacement{error, step};
    };
    // mkostemp creates the file as 0600; fchmod sets `mode` unaffected by the umask.
    if (::fchmod(fd, mode) != 0) return fail(errno, Step::create, true);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A short write only advances `done`: 4 of 10 bytes taken leaves 6 for the next pass. Zero
        // progress becomes EIO, so the loop cannot spin.
        if (n <= 0) return fail(n < 0 ? errno : EIO, Step::write, true);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno, Step::write, true);
    struct stat status {};
    ::fstat(fd, &status);
    // No second close after a failure: the number may already belong to another thread's file.
    if (::close(fd) != 0) return fail(errno, Step::write, false);
    if (beforeRename) beforeRename(status);
    if (std::rename(temp.data(), path.c_str()) != 0) return fail(errno, Step::replace, false);
    // The rename itself lasts only once the folder is synced.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace velmora::platform
