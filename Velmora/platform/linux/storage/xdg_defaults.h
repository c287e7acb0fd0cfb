#pragma once

#include <memory>
#include <string>

#include "Velmora/platform/defaults.h"
#include "Velmora/platform/executor.h"

namespace velmora::platform {

// User defaults kept as one JSON object per domain in a folder (normally
// defaultsFolder(): $XDG_CONFIG_HOME/Velmora). The standard domain is the
// file "com.tallowmere.velmora.json", a suite "<suite name>.json".
//
// Reads and writes work on memory and never wait for the disk. A write marks
// the key pending and schedules one save on the writer queue `writeDelay`
// seconds later, so a burst of writes costs one file replacement (temporary
// file in the same folder, fsync, rename). The destructor and flush() save
// whatever is still pending.
//
// Another process's changes to the file are picked up by the next read (an
// inotify watch on the folder says when to look) and merged under this
// process's pending writes, which win. Before each save the file is checked
// again, so a key another process added in the meantime survives the save.
//
// A file that cannot be read, is not JSON or holds no JSON object is moved
// aside to "<file>.corrupt-<UTC time>" by the writer before anything is
// written in its place; the domain then starts empty. Entries of kinds this
// store does not model (arrays, objects, null) are kept in the file untouched.
//
// A file nested deeper than kPacketDepthLimit is unreadable too.
//
// A save that fails (folder not writable, disk full) leaves the values
// working in memory, is reported through status() with a sentence for the
// user, and is tried again with the next write, every `retryDelay` seconds
// while it keeps failing, and by flush().
class XdgDefaults final : public UserDefaults {
public:
    static constexpr const char* standardDomain = "com.tallowmere.velmora";
    static constexpr double defaultWriteDelay = 0.25;
    static constexpr double retryDelay = 5;

    // The domain's file is `folder`/<domain>.json; the folder is created
    // (mode 0700) with the first save. Returns nullptr when `suiteName`
    // cannot name a file of its own: empty, a leading dot, a slash or a NUL,
    // longer than 200 bytes, not UTF-8, or the standard domain's own name.
    static std::shared_ptr<XdgDefaults> standard(std::string folder, std::shared_ptr<SerialQueue> writer,
                                                 double writeDelay = defaultWriteDelay);
    static std::shared_ptr<XdgDefaults> suite(const std::string& suiteName, std::string folder,
                                              std::shared_ptr<SerialQueue> writer,
                                              double writeDelay = defaultWriteDelay);

    ~XdgDefaults() override;
    XdgDefaults(const XdgDefaults&) = delete;
    XdgDefaults& operator=(const XdgDefaults&) = delete;

    std::optional<DefaultsValue> objectForKey(const std::string& key) override;
    bool setObject(DefaultsValue value, const std::string& key) override;
    void removeObjectForKey(const std::string& key) override;
    bool flush() override;
    DefaultsStatus status() const override;
    std::uint64_t changeCount() override;

    const std::string& domain() const;
    const std::string& path() const;

    struct Core;

private:
    XdgDefaults(std::string domain, std::string folder, std::shared_ptr<SerialQueue> writer,
                double writeDelay);

    std::shared_ptr<Core> core_;
};

}  // namespace velmora::platform
