#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Velmora/platform/media_players.h"
#include "Velmora/platform/subscription.h"
#include "Velmora/platform/workspace.h"

namespace velmora::music {

// Whose music Velmora follows: Music, or one media player on the session bus.
struct Source {
    bool music = true;
    // The player's bus name ("org.mpris.MediaPlayer2.mpv"), the connection
    // that owns it and that connection's process; empty and 0 for Music and
    // for a chosen player that does not run.
    std::string busName;
    std::string uniqueName;
    std::int32_t pid = 0;
    // What the player calls itself (its name on the bus when it publishes no
    // Identity, the chosen name while it does not run); empty for Music.
    std::string identity;
    std::string desktopEntry;

    bool isRunningPlayer() const { return !music && !busName.empty(); }
    friend bool operator==(const Source&, const Source&) = default;
};

// The source as last chosen, readable from any thread (the Music client
// reads it on the accessibility queue, the capture and artwork on theirs).
class CurrentSource {
public:
    Source get() const {
        std::lock_guard lock(mutex_);
        return source_;
    }
    // True when it changed.
    bool set(Source source) {
        std::lock_guard lock(mutex_);
        if (source == source_) return false;
        source_ = std::move(source);
        return true;
    }

private:
    mutable std::mutex mutex_;
    Source source_;
};

// Chooses the source from the "musicSource" preference and what runs, and
// chooses again whenever a player appears, vanishes or changes its playback,
// and when asked to (Music starting or quitting is not signalled: the shell
// asks on its poll).
//
// "" chooses automatically: Music while it runs; else the player that is
// playing (the one that started last when several are); else the one that
// played last (a player found paused counts as having played, before any
// seen playing); else Music, whose absence then reads as it always has.
// "music" is Music. Any other NAME is the player named
// "org.mpris.MediaPlayer2." + NAME or "org.mpris.MediaPlayer2." + NAME +
// ".instance…" (the one that played last when several are), or that
// player not running.
//
// Main thread, except current() and the static functions.
class MusicSource {
public:
    static constexpr const char* kMusic = "music";

    MusicSource(std::shared_ptr<platform::MediaPlayers> players,
                std::shared_ptr<const platform::Workspace> workspace, std::string preference = "");
    ~MusicSource();
    MusicSource(const MusicSource&) = delete;
    MusicSource& operator=(const MusicSource&) = delete;

    const std::string& preference() const { return preference_; }
    // Chooses again under another preference.
    void setPreference(std::string preference);
    // Chooses again now.
    void update();

    // What automatic choice would follow now, whatever the preference.
    Source automatic() const;

    // Any thread.
    Source current() const { return current_->get(); }
    std::shared_ptr<const CurrentSource> shared() const { return current_; }
    std::vector<platform::MediaPlayerInfo> players() const { return players_->players(); }

    // The source changed: another player, Music, a restarted player, or the
    // chosen one gone.
    std::function<void()> onChange;
    // The followed player's properties changed (the source did not).
    std::function<void()> onPlayerChanged;
    // A player appeared or vanished.
    std::function<void()> onPlayersChanged;

    // The choice itself, for `players` as the service lists them.
    static Source choose(std::string_view preference, bool musicRunning,
                         const std::vector<platform::MediaPlayerInfo>& players);
    // The name a preference gives a player: its bus name after
    // "org.mpris.MediaPlayer2." without an ".instance…" element, so that the
    // choice outlives the instance ("mpv" for "org.mpris.MediaPlayer2.mpv.instance42").
    static std::string nameOf(std::string_view busName);
    // Whether the preference NAME chooses this bus name.
    static bool names(std::string_view name, std::string_view busName);
    // The source of one listed player.
    static Source sourceOf(const platform::MediaPlayerInfo& player);

private:
    void changed(const platform::MediaPlayerChange& change);
    bool musicRunning() const;

    std::shared_ptr<platform::MediaPlayers> players_;
    std::shared_ptr<const platform::Workspace> workspace_;
    std::string preference_;
    std::shared_ptr<CurrentSource> current_ = std::make_shared<CurrentSource>();
    platform::Subscription subscription_;
};

}  // namespace velmora::music
