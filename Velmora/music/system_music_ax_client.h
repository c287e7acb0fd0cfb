#pragma once

#include <optional>
#include <string>
#include <utility>

#include "Velmora/music/music_ax_client.h"
#include "Velmora/platform/accessibility.h"
#include "Velmora/platform/clock.h"
#include "Velmora/platform/workspace.h"

namespace velmora::music {

// The reader of the real Music: its "Controls" menu for the playback state
// and commands, its "LCD section" for the track and position. Keeps nothing
// between calls. The services it is given outlive it.
class SystemMusicAXClient final : public MusicAXClient {
public:
    static constexpr float kMessagingTimeout = 0.35f;

    SystemMusicAXClient(platform::Accessibility& accessibility, platform::Workspace& workspace,
                        platform::Clock& clock);

    MusicAXSnapshot snapshot(bool includeTrack = false) override;
    std::int32_t press(const MusicAXSnapshot& snapshot, std::string_view command) override;

    // The track key and the position fraction from the application's first
    // window; either may be absent.
    std::pair<std::optional<std::string>, std::optional<double>> readTrack(
        const platform::AXElement& application);

private:
    platform::Accessibility& accessibility_;
    platform::Workspace& workspace_;
    platform::Clock& clock_;
};

}  // namespace velmora::music
