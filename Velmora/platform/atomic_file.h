#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace velmora::platform {

// How a replacement of a file went.
struct FileReplacement {
    enum class Step {
        none,
        create,   // the new file could not be made beside the old one
        write,    // writing or syncing it failed
        replace,  // renaming it over the old one failed
    };
    int error = 0;  // the error number of the step that failed; 0 on success
    Step step = Step::none;

    explicit operator bool() const { return error == 0; }
};

// Replaces `path` with `bytes` so that a reader, or the disk after a crash,
// finds the old content or the new one and never a part: the bytes go to a
// new file in the same folder (with `mode`), which is synced, renamed over
// `path`, and then the folder is synced so that the rename lasts. On failure
// the old file is as it was and no temporary file is left behind. The
// folder must exist. `beforeRename` is handed the new file's status just
// before it takes the path (a reader that knows files by their identity can
// then tell its own write from another's).
FileReplacement replaceFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                            const std::function<void(const struct stat&)>& beforeRename = {});

}  // namespace velmora::platform
