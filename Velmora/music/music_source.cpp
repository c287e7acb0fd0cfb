/*
 * Decides which source Velmora follows, Music or one media player, and reports when that decision
 * moves. The constructor subscribes to player changes and makes the first choice; each later
 * change, new preference or call to update() runs the same pure choose() over the current player
 * list. The result goes into a shared, locked holder that other threads read, and callbacks fire
 * after it has been stored. Matching a preference to bus names and ranking players by when they
 * played are kept as separate helpers.
 */
#include "Velmora/music/music_source.h"

#include <optional>
#include <tuple>

#include "Velmora/music/system_music_ax_client.h"
#include "Velmora/platform/music_application.h"

namespace velmora::music {

using platform::kMediaPlayerBusPrefix;
using platform::MediaPlayerInfo;

namespace {

constexpr std::string_view kInstance = ".instance";

// How recently a player played, as a comparable key: playing now beats
// everything (the later start first), then the later stop, then a player
// found paused (it played before Velmora saw it).
std::tuple<bool, std::uint64_t, bool> recency(const MediaPlayerInfo& player) {
    // The tuple compares left to right, so true for playing outranks any time. A player that
    // started at 4 and stopped at 9 gives {false, 9, ...} and loses to one playing since 2, which
    // gives {true, 2, false}.
    const bool playing = player.playbackStatus == "Playing";
    const std::uint64_t last =
        playing ? player.startedPlaying : std::max(player.startedPlaying, player.stoppedPlaying);
    return {playing, last, player.playbackStatus == "Paused"};
}

bool hasPlayed(const MediaPlayerInfo& player) {
    auto [playing, last, paused] = recency(player);
    return playing || last > 0 || paused;
}

// The most recent of the players `wanted` accepts; the first listed wins a tie.
template <class Wanted>
const MediaPlayerInfo* mostRecent(const std::vector<MediaPlayerInfo>& players, Wanted wanted) {
    const MediaPlayerInfo* best = nullptr;
    for (const auto& player : players) {
        if (!wanted(player)) continue;
        // The strict comparison keeps the earlier entry when two keys are equal.
        if (!best || recency(*best) < recency(player)) best = &player;
    }
    return best;
}

}  // namespace

std::string MusicSource::nameOf(std::string_view busName) {
    if (!busName.starts_with(kMediaPlayerBusPrefix)) return std::string(busName);
    auto name = busName.substr(kMediaPlayerBusPrefix.size());
    // A name that begins with the instance marker has nothing before it to keep, so it stays
    // whole.
    if (auto instance = name.find(kInstance); instance != std::string_view::npos && instance > 0) {
        auto rest = name.substr(instance + kInstance.size());
        // Only a last element is dropped: "mpv.instance42" becomes "mpv", while
        // "mpv.instance42.extra" stays as it is, in step with what names() accepts.
        if (rest.find('.') == std::string_view::npos) name = name.substr(0, instance);
    }
    return std::string(name);
}

bool MusicSource::names(std::string_view name, std::string_view busName) {
    if (name.empty() || !busName.starts_with(kMediaPlayerBusPrefix)) return false;
    auto rest = busName.substr(kMediaPlayerBusPrefix.size());
    if (!rest.starts_with(name)) return false;
    rest.remove_prefix(name.size());
    if (rest.empty()) return true;
    // ".instance" followed by one element's rest: "mpv" names
    // "mpv.instance42" but neither "mpvx" nor "mpv.instance42.extra".
    if (!rest.starts_with(kInstance)) return false;
    // The search starts at 1 to step over the dot that opens ".instance"; any further dot means
    // another element follows.
    return rest.find('.', 1) == std::string_view::npos;
}

Source MusicSource::sourceOf(const MediaPlayerInfo& player) {
    return Source{.music = false,
                  .busName = player.busName,
                  .uniqueName = player.uniqueName,
                  .pid = player.pid,
                  .identity = player.identity.empty() ? nameOf(player.busName) : player.identity,
                  .desktopEntry = player.desktopEntry};
}

Source MusicSource::choose(std::string_view preference, bool musicRunning,
                           const std::vector<MediaPlayerInfo>& players) {
    if (preference == kMusic) return Source{};
    if (!preference.empty()) {
        auto chosen =
            mostRecent(players, [&](const MediaPlayerInfo& p) { return names(preference, p.busName); });
        if (chosen) return sourceOf(*chosen);
        // A named player that is absent does not fall back to Music: the empty bus name marks it
        // as not running, and the identity still says which one was chosen.
        return Source{.music = false, .identity = std::string(preference)};
    }
    if (musicRunning) return Source{};
    auto recent = mostRecent(players, hasPlayed);
    return recent ? sourceOf(*recent) : Source{};
}

MusicSource::MusicSource(std::shared_ptr<platform::MediaPlayers> players,
                         std::shared_ptr<const platform::Workspace> workspace, std::string preference)
    : players_(std::move(players)), workspace_(std::move(workspace)), preference_(std::move(preference)) {
    subscription_ = players_->observe([this](const platform::MediaPlayerChange& change) { changed(change); });
    // The first choice is stored without calling onChange, which nobody can have set yet.
    current_->set(choose(preference_, musicRunning(), players_->players()));
}

MusicSource::~MusicSource() = default;

bool MusicSource::musicRunning() const {
    return workspace_ && !workspace_->runningApplications(kMusicBundleIdentifier).empty();
}

Source MusicSource::automatic() const {
    return choose("", musicRunning(), players_->players());
}

void MusicSource::setPreference(std::string preference) {
    if (preference == preference_) return;
    preference_ = std::move(preference);
    update();
}

void MusicSource::update() {
    // set() compares whole sources, so a player back under the same bus name with a new pid also
    // counts as a change.
    if (current_->set(choose(preference_, musicRunning(), players_->players())) && onChange) onChange();
}

void MusicSource::changed(const platform::MediaPlayerChange& change) {
    // Taken before update() so that a move of the source, already reported through onChange, is
    // not reported again as a property change of the followed player.
    const auto before = current();
    update();
    if (change.kind != platform::MediaPlayerChange::Kind::properties) {
        if (onPlayersChanged) onPlayersChanged();
    } else if (current() == before && change.busName == before.busName && onPlayerChanged) {
        onPlayerChanged();
    }
}

}  // namespace velmora::music
