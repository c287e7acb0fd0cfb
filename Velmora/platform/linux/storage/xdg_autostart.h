#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Velmora/platform/login_item.h"

namespace velmora::platform {

// Start at login through the XDG autostart folder: an entry
// $XDG_CONFIG_HOME/autostart/velmora.desktop whose Exec names the executable.
// Only an installed executable is ever written there: a build tree comes and
// goes with every clean build, and an entry pointing into one would start a
// stale or missing program at every login.
class XdgAutostart final : public LoginItem {
public:
    static constexpr const char* kFileName = "velmora.desktop";

    // `installed`: whether `executable` lies in an installed tree (see
    // ResourceLayout) rather than in a build tree.
    XdgAutostart(std::filesystem::path configHome, std::filesystem::path executable, bool installed);

    bool enabled() const override;
    bool setEnabled(bool enabled, std::string& failure) override;

    std::filesystem::path file() const { return configHome_ / "autostart" / kFileName; }

    // The autostart entry that starts `executable`; none for a path a desktop
    // entry cannot hold safely (a relative one, one that is not UTF-8 or
    // holds control characters or a '%').
    static std::optional<std::string> entryFor(const std::filesystem::path& executable);
    // The program an entry's Exec line starts, as the session would read it;
    // none when the entry is unreadable, hidden or disabled, or has no Exec.
    static std::optional<std::filesystem::path> programOf(const std::string& entry);

private:
    std::filesystem::path configHome_;
    std::filesystem::path executable_;
    bool installed_;
};

}  // namespace velmora::platform
