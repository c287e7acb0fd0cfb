#include "Velmora/platform/linux/storage/xdg_defaults.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Velmora/platform/atomic_file.h"
#include "Velmora/platform/packet.h"

namespace velmora::platform {

namespace {

using Json = nlohmann::json;

// What a path pointed at when last looked at. A replacement by rename gives a
// new inode; an edit in place changes the size or the modification time.
struct FileIdentity {
    int error = ENOENT;  // 0 when the file exists
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeSec = 0;
    std::int64_t mtimeNsec = 0;

    bool exists() const { return error == 0; }
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityFrom(const struct stat& st) {
    FileIdentity id;
    id.error = 0;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.mtimeSec = st.st_mtim.tv_sec;
    id.mtimeNsec = st.st_mtim.tv_nsec;
    return id;
}

FileIdentity identityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        FileIdentity id;
        id.error = (errno == ENOTDIR) ? ENOENT : errno;
        return id;
    }
    return identityFrom(st);
}

std::string errorText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

struct LoadedFile {
    enum class Kind { missing, valid, unreadable } kind = Kind::missing;
    FileIdentity identity;
    std::map<std::string, DefaultsValue> values;
    std::map<std::string, Json> foreign;
};

void sortEntry(LoadedFile& file, const std::string& key, const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            file.values.insert_or_assign(key, DefaultsValue{std::in_place_type<bool>, value.get<bool>()});
            return;
        case Json::value_t::number_integer:
            file.values.insert_or_assign(
                key, DefaultsValue{std::in_place_type<std::int64_t>, value.get<std::int64_t>()});
            return;
        case Json::value_t::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
                file.values.insert_or_assign(
                    key, DefaultsValue{std::in_place_type<std::int64_t>, static_cast<std::int64_t>(u)});
            } else {
                file.values.insert_or_assign(
                    key, DefaultsValue{std::in_place_type<double>, static_cast<double>(u)});
            }
            return;
        }
        case Json::value_t::number_float: {
            double d = value.get<double>();
            if (std::isfinite(d)) {
                file.values.insert_or_assign(key, DefaultsValue{std::in_place_type<double>, d});
                return;
            }
            break;
        }
        case Json::value_t::string:
            file.values.insert_or_assign(
                key, DefaultsValue{std::in_place_type<std::string>, value.get<std::string>()});
            return;
        default:
            break;
    }
    file.foreign.insert_or_assign(key, value);
}

LoadedFile loadFile(const std::string& path) {
    LoadedFile file;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        file.identity.error = (error == ENOTDIR) ? ENOENT : error;
        // A path that exists but cannot be opened is still the user's file.
        file.kind = file.identity.error == ENOENT ? LoadedFile::Kind::missing : LoadedFile::Kind::unreadable;
        if (file.kind == LoadedFile::Kind::unreadable) file.identity = identityOf(path);
        return file;
    }
    struct stat st {};
    ::fstat(fd, &st);
    file.identity = identityFrom(st);
    file.kind = LoadedFile::Kind::unreadable;
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return file;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return file;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A file nested deeper than anything this store writes is as unreadable
    // as one that is not JSON: keeping it would overflow the stack when its
    // entries are copied and written back.
    Json parsed = parsePacket(text);
    if (parsed.is_discarded() || !parsed.is_object()) return file;
    for (const auto& [key, value] : parsed.items()) sortEntry(file, key, value);
    file.kind = LoadedFile::Kind::valid;
    return file;
}

// Creates the folder and any missing parents, private to the user.
int makeFolders(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    auto slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (int error = makeFolders(folder.substr(0, slash))) return error;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return 0;
}

std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts);
    return buffer;
}

// Renames `path` to a name of its own beside it, never replacing another file.
// Returns the new path, or the error.
std::pair<std::string, int> moveAside(const std::string& path) {
    std::string base = path + ".corrupt-" + utcStamp();
    for (int attempt = 1; attempt < 1000; ++attempt) {
        std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            return {target, 0};
        }
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return {{}, errno};
        // A file system without no-replace renames: check first, then rename.
        if (::access(target.c_str(), F_OK) == 0) continue;
        if (::rename(path.c_str(), target.c_str()) == 0) return {target, 0};
        return {{}, errno};
    }
    return {{}, EEXIST};
}

struct WriteOutcome {
    int error = 0;
    std::string step;
    FileIdentity identity;
};

// `beforeRename` learns the new file's identity just before it takes the path.
template <typename BeforeRename>
WriteOutcome writeAtomically(const std::string& folder, const std::string& path, const std::string& text,
                             BeforeRename beforeRename) {
    if (int error = makeFolders(folder)) return {error, "create the folder", {}};
    WriteOutcome outcome;
    const FileReplacement replaced = replaceFile(path, text, 0600, [&](const struct stat& st) {
        outcome.identity = identityFrom(st);
        beforeRename(outcome.identity);
    });
    switch (replaced.step) {
        case FileReplacement::Step::none:
            return outcome;
        case FileReplacement::Step::create:
            return {replaced.error, "create a file", {}};
        case FileReplacement::Step::write:
            return {replaced.error, "write", {}};
        case FileReplacement::Step::replace:
            return {replaced.error, "replace", {}};
    }
    return {replaced.error, "write", {}};
}

// Tells whether the domain's file may have changed, without touching the disk
// when nothing happened: an inotify watch on the folder. Until the folder
// exists, a watch on its nearest existing ancestor waits for the next part of
// the path to appear, so a missing folder costs no more than a present one
// (the settings are read many times a second). Without inotify every look is
// a stat.
class FolderWatch {
public:
    FolderWatch(std::string folder, std::string fileName)
        : folder_(std::move(folder)), fileName_(std::move(fileName)) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    ~FolderWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool mayHaveChanged() {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return true;
        bool changed = false;
        bool pathChanged = false;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                p += sizeof(inotify_event) + event->len;
                const bool gone = event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED);
                if (event->mask & IN_Q_OVERFLOW) {
                    changed = pathChanged = true;
                } else if (event->wd == watch_) {
                    if (gone) {
                        changed = true;
                        forget(watch_);
                    } else if (event->len > 0 && fileName_ == std::string_view(event->name)) {
                        changed = true;
                    }
                } else if (event->wd == ancestor_) {
                    if (gone) {
                        pathChanged = true;
                        forget(ancestor_);
                    } else if (event->len > 0 && nextPart_ == std::string_view(event->name)) {
                        pathChanged = true;
                    }
                }
            }
        }
        if (watch_ >= 0) return changed;
        // The folder is missing, and nothing on the way to it has changed.
        if (ancestor_ >= 0 && !pathChanged) return false;
        watchAncestor();
        // Only now, with the ancestor watched, so that a folder made in
        // between cannot slip past both.
        watch_ = ::inotify_add_watch(fd_, folder_.c_str(), folderEvents);
        if (watch_ >= 0) forget(ancestor_);
        // Whatever happened before the watch existed has to be looked at.
        return true;
    }

private:
    static constexpr std::uint32_t folderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                                  IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

    void forget(int& watch) {
        if (watch >= 0) ::inotify_rm_watch(fd_, watch);
        watch = -1;
    }

    // Watches the nearest folder above ours that exists, for its entry on the
    // way to ours coming or going.
    void watchAncestor() {
        forget(ancestor_);
        std::string_view path = folder_;
        while (!path.empty()) {
            const auto slash = path.find_last_of('/');
            if (slash == std::string_view::npos) return;
            const std::string parent(slash == 0 ? std::string_view("/") : path.substr(0, slash));
            nextPart_ = std::string(path.substr(slash + 1));
            ancestor_ = ::inotify_add_watch(fd_, parent.c_str(),
                                            IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
            if (ancestor_ >= 0) {
                // The part below may have been made after it was found missing
                // and before this watch began: then nothing would ever report
                // it. Look again on the next read, from nearer.
                const std::string next = (slash == 0 ? std::string() : parent) + "/" + nextPart_;
                if (::access(next.c_str(), F_OK) == 0) forget(ancestor_);
                return;
            }
            if (slash == 0) return;
            path = path.substr(0, slash);
        }
    }

    std::mutex mutex_;
    std::string folder_;
    std::string fileName_;
    int fd_ = -1;
    int watch_ = -1;
    int ancestor_ = -1;
    std::string nextPart_;
};

bool validSuiteName(const std::string& name) {
    return !name.empty() && name.size() <= 200 && name.front() != '.' &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos && isValidUtf8(name) &&
           name != XdgDefaults::standardDomain;
}

Json toJson(const DefaultsValue& value) {
    return std::visit([](const auto& v) { return Json(v); }, value);
}

}  // namespace

struct XdgDefaults::Core : std::enable_shared_from_this<Core> {
    struct Pending {
        std::optional<DefaultsValue> value;  // nothing: removed
        std::uint64_t sequence;
    };

    Core(std::string domainName, std::string folderPath, std::shared_ptr<SerialQueue> writerQueue,
         double delay)
        : domain(std::move(domainName)),
          folder(std::move(folderPath)),
          path(folder + "/" + domain + ".json"),
          writer(std::move(writerQueue)),
          writeDelay(delay),
          retryDelay(XdgDefaults::retryDelay),
          watch(folder, domain + ".json") {}

    const std::string domain;
    const std::string folder;
    const std::string path;
    const std::shared_ptr<SerialQueue> writer;
    const double writeDelay;
    const double retryDelay;
    FolderWatch watch;

    mutable std::mutex mutex;
    std::map<std::string, DefaultsValue> values;
    std::map<std::string, Json> foreign;
    std::map<std::string, Pending> pending;
    std::uint64_t sequence = 0;
    bool saveScheduled = false;
    bool retryScheduled = false;
    FileIdentity known;                      // the file our memory reflects
    std::optional<FileIdentity> unreadable;  // a file to move aside before saving
    bool rewrite = false;                    // memory holds values the file lost
    std::uint64_t generation = 0;            // bumped whenever memory takes a file's state
    FileIdentity saving;                     // the file our save is putting in place
    DefaultsStatus state;
    // Bumped with the mutex held by everything that changes values or state;
    // read without it.
    std::atomic<std::uint64_t> changes{0};

    // Takes what the file holds, with this process's unsaved changes on top.
    // Called with the mutex held.
    void adoptLocked(LoadedFile& file) {
        ++generation;
        ++changes;
        known = file.identity;
        if (file.kind == LoadedFile::Kind::unreadable) {
            // Keep what memory holds: the file is the one that lost it.
            unreadable = file.identity;
            rewrite = !values.empty() || !foreign.empty();
            return;
        }
        values = std::move(file.values);
        foreign = std::move(file.foreign);
        for (const auto& [key, change] : pending) {
            foreign.erase(key);
            if (change.value) {
                values.insert_or_assign(key, *change.value);
            } else {
                values.erase(key);
            }
        }
    }

    // Returns true when an unreadable file was found and needs the writer.
    bool reloadIfChanged(FileIdentity now) {
        // The file is read without the lock. If a save was recorded meanwhile,
        // what we read may be older than memory (the save already dropped the
        // pending entries that would have covered it), so look again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0) now = identityOf(path);
            std::uint64_t seen;
            {
                std::lock_guard lock(mutex);
                // Our own save needs no reading: memory is already ahead of it.
                if (now == known || (now.exists() && now == saving)) return false;
                seen = generation;
            }
            LoadedFile file = loadFile(path);
            std::lock_guard lock(mutex);
            if (generation != seen) continue;
            if (file.identity == known) return false;
            adoptLocked(file);
            return file.kind == LoadedFile::Kind::unreadable;
        }
        return false;
    }

    void lookForOutsideChanges() {
        if (!watch.mayHaveChanged()) return;
        if (reloadIfChanged(identityOf(path))) scheduleSave(/*now=*/true);
    }

    void scheduleSave(bool now) {
        {
            std::lock_guard lock(mutex);
            if (saveScheduled && !now) return;
            saveScheduled = true;
        }
        std::weak_ptr<Core> weak = shared_from_this();
        auto work = [weak] {
            if (auto core = weak.lock()) core->save();
        };
        if (now) {
            writer->async(std::move(work));
        } else {
            writer->asyncAfter(writeDelay, std::move(work));
        }
    }

    void recordChange(const std::string& key, std::optional<DefaultsValue> value) {
        {
            std::lock_guard lock(mutex);
            foreign.erase(key);
            if (value) {
                values.insert_or_assign(key, *value);
            } else {
                values.erase(key);
            }
            pending.insert_or_assign(key, Pending{std::move(value), ++sequence});
            ++changes;
        }
        scheduleSave(/*now=*/false);
    }

    // A save that failed is tried again every `retryDelay` seconds until one
    // succeeds: a disk that fills or a folder made read-only usually comes
    // back without the user changing anything, and nothing else would write
    // the changes before quit.
    void scheduleRetry() {
        {
            std::lock_guard lock(mutex);
            if (retryScheduled) return;
            retryScheduled = true;
        }
        std::weak_ptr<Core> weak = shared_from_this();
        writer->asyncAfter(retryDelay, [weak] {
            auto core = weak.lock();
            if (!core) return;
            {
                std::lock_guard lock(core->mutex);
                core->retryScheduled = false;
            }
            core->save();
        });
    }

    // Called with the mutex held.
    void fail(std::string reason) {
        state.persisted = false;
        state.lastError = reason + "; changes are kept in memory only.";
        state.failureReason = std::move(reason);
        ++changes;
    }

    // Runs on the writer queue (or inside flush when called on it).
    bool save() {
        const bool saved = saveOnce();
        if (!saved) scheduleRetry();
        return saved;
    }

    bool saveOnce() {
        {
            std::lock_guard lock(mutex);
            saveScheduled = false;
            if (pending.empty() && !unreadable && !rewrite) return state.persisted;
        }
        // The notice of a file moved aside outlasts the save that moved it,
        // even when that save writes a new file; a later write clears it.
        bool movedAside = false;
        // Another process may have written since we last looked: take its
        // keys before replacing the file, so that only ours change.
        reloadIfChanged(identityOf(path));

        std::optional<FileIdentity> aside;
        {
            std::lock_guard lock(mutex);
            aside = unreadable;
        }
        if (aside) {
            if (identityOf(path) == *aside) {
                auto [target, error] = moveAside(path);
                std::lock_guard lock(mutex);
                if (error) {
                    fail("The settings file " + path + " cannot be read and could not be moved aside (" +
                         errorText(error) + ")");
                    return false;
                }
                state.keptAsidePath = target;
                state.keptAsideNotice = "The settings file " + path + " could not be read and was moved to " +
                                        target + (rewrite ? "; the settings in use are saved in its place."
                                                          : "; the settings start from their defaults.");
                movedAside = true;
                ++changes;
                known = FileIdentity{};
                ++generation;
            }
            std::lock_guard lock(mutex);
            if (unreadable == aside) unreadable.reset();
            if (unreadable) return false;  // yet another unreadable file: the next save handles it
        }

        std::string text;
        std::uint64_t upTo;
        {
            std::lock_guard lock(mutex);
            if (pending.empty() && !rewrite) return state.persisted;
            Json object = Json::object();
            for (const auto& [key, value] : foreign) object[key] = value;
            for (const auto& [key, value] : values) object[key] = toJson(value);
            upTo = sequence;
            try {
                text = object.dump(2) + "\n";
            } catch (const Json::exception& e) {
                fail("The settings could not be encoded (" + std::string(e.what()) + ")");
                return false;
            }
        }
        WriteOutcome outcome = writeAtomically(folder, path, text, [this](const FileIdentity& id) {
            std::lock_guard lock(mutex);
            saving = id;
        });
        std::lock_guard lock(mutex);
        saving = FileIdentity{};
        if (outcome.error) {
            fail("Could not save the settings to " + path + " (" + outcome.step + ": " +
                 errorText(outcome.error) + ")");
            return false;
        }
        for (auto it = pending.begin(); it != pending.end();) {
            it = it->second.sequence <= upTo ? pending.erase(it) : std::next(it);
        }
        rewrite = false;
        known = outcome.identity;
        ++generation;
        state.persisted = true;
        state.lastError.clear();
        state.failureReason.clear();
        if (!movedAside) state.keptAsideNotice.clear();
        ++state.fileWrites;
        ++changes;
        return true;
    }
};

std::shared_ptr<XdgDefaults> XdgDefaults::standard(std::string folder, std::shared_ptr<SerialQueue> writer,
                                                   double writeDelay) {
    return std::shared_ptr<XdgDefaults>(
        new XdgDefaults(standardDomain, std::move(folder), std::move(writer), writeDelay));
}

std::shared_ptr<XdgDefaults> XdgDefaults::suite(const std::string& suiteName, std::string folder,
                                                std::shared_ptr<SerialQueue> writer, double writeDelay) {
    if (!validSuiteName(suiteName) || !writer) return nullptr;
    return std::shared_ptr<XdgDefaults>(
        new XdgDefaults(suiteName, std::move(folder), std::move(writer), writeDelay));
}

XdgDefaults::XdgDefaults(std::string domain, std::string folder, std::shared_ptr<SerialQueue> writer,
                         double writeDelay)
    : core_(std::make_shared<Core>(std::move(domain), std::move(folder), std::move(writer), writeDelay)) {
    // The watch goes in before the first read, so that nothing written from
    // now on can slip past it.
    core_->watch.mayHaveChanged();
    LoadedFile file = loadFile(core_->path);
    bool unreadable = file.kind == LoadedFile::Kind::unreadable;
    {
        std::lock_guard lock(core_->mutex);
        core_->adoptLocked(file);
    }
    if (unreadable) core_->scheduleSave(/*now=*/true);
}

XdgDefaults::~XdgDefaults() {
    flush();
}

std::optional<DefaultsValue> XdgDefaults::objectForKey(const std::string& key) {
    core_->lookForOutsideChanges();
    std::lock_guard lock(core_->mutex);
    auto it = core_->values.find(key);
    if (it == core_->values.end()) return std::nullopt;
    return it->second;
}

bool XdgDefaults::setObject(DefaultsValue value, const std::string& key) {
    if (!isStorable(value) || !isValidUtf8(key)) return false;
    core_->recordChange(key, std::move(value));
    return true;
}

void XdgDefaults::removeObjectForKey(const std::string& key) {
    if (!isValidUtf8(key)) return;
    core_->recordChange(key, std::nullopt);
}

bool XdgDefaults::flush() {
    if (core_->writer->isCurrent()) return core_->save();
    bool saved = false;
    core_->writer->sync([&] { saved = core_->save(); });
    return saved;
}

DefaultsStatus XdgDefaults::status() const {
    std::lock_guard lock(core_->mutex);
    DefaultsStatus status = core_->state;
    if (!status.persisted) {
        // Memory that the file lost is unsaved as a whole.
        if (core_->rewrite) {
            for (const auto& [key, value] : core_->values) status.unsavedKeys.push_back(key);
        } else {
            for (const auto& [key, change] : core_->pending) status.unsavedKeys.push_back(key);
        }
    }
    return status;
}

std::uint64_t XdgDefaults::changeCount() {
    core_->lookForOutsideChanges();
    return core_->changes.load();
}

const std::string& XdgDefaults::domain() const {
    return core_->domain;
}
const std::string& XdgDefaults::path() const {
    return core_->path;
}

}  // namespace velmora::platform
