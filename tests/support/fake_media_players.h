#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Velmora/platform/media_players.h"

namespace velmora::platform {

// Media players that the test puts on its pretend bus. Reads answer the
// state set for the player (or `readStatus` when that is not ok); commands
// are recorded and answer `commandStatus`, after `onCommand` has had its say
// (it may change or remove the player, as a real one would while the call is
// under way). Changes reach observers only through `notify`, which the test
// calls on its main thread. Safe to read and command from any thread.
class FakeMediaPlayers : public MediaPlayers {
public:
    struct Command {
        std::string busName;
        std::string uniqueName;
        MediaPlayerCommand command;
        double timeout;
    };

    // Puts a player on the bus (or replaces its listing), with its state.
    void setPlayer(MediaPlayerInfo info, MediaPlayerState state = {}) {
        std::lock_guard lock(mutex_);
        auto name = info.busName;
        info.playbackStatus = state.playbackStatus;
        players_[name] = Entry{std::move(info), std::move(state)};
    }
    void setState(const std::string& busName, MediaPlayerState state) {
        std::lock_guard lock(mutex_);
        if (auto it = players_.find(busName); it != players_.end()) {
            it->second.info.playbackStatus = state.playbackStatus;
            it->second.state = std::move(state);
        }
    }
    void removePlayer(const std::string& busName) {
        std::lock_guard lock(mutex_);
        players_.erase(busName);
    }
    void notify(MediaPlayerChange::Kind kind, const std::string& busName) {
        observers_.notify({kind, busName});
    }

    std::vector<MediaPlayerInfo> players() const override {
        std::lock_guard lock(mutex_);
        std::vector<MediaPlayerInfo> result;
        for (const auto& [name, entry] : players_) result.push_back(entry.info);
        return result;
    }

    MediaPlayerReading read(std::string_view busName, double timeout) override {
        std::function<void(std::string_view)> hook;
        {
            std::lock_guard lock(mutex_);
            reads.push_back({std::string(busName), timeout});
            hook = onRead;
        }
        if (hook) hook(busName);
        std::lock_guard lock(mutex_);
        auto it = players_.find(std::string(busName));
        if (it == players_.end()) return {MediaPlayerStatus::notOwned, {}};
        if (readStatus != MediaPlayerStatus::ok) return {readStatus, {}};
        return {MediaPlayerStatus::ok, it->second.state};
    }

    std::optional<std::int64_t> position(std::string_view busName, double) override {
        std::lock_guard lock(mutex_);
        auto it = players_.find(std::string(busName));
        if (it == players_.end() || readStatus != MediaPlayerStatus::ok) return std::nullopt;
        return it->second.state.positionMicros;
    }

    MediaPlayerStatus command(const MediaPlayerInfo& player, MediaPlayerCommand command, double timeout,
                              std::string* refusal = nullptr) override {
        std::function<void(const Command&)> hook;
        Command record{player.busName, player.uniqueName, command, timeout};
        {
            std::lock_guard lock(mutex_);
            auto it = players_.find(player.busName);
            if (it == players_.end() || it->second.info.uniqueName != player.uniqueName) {
                return MediaPlayerStatus::notOwned;
            }
            commands.push_back(record);
            hook = onCommand;
        }
        if (hook) hook(record);
        std::lock_guard lock(mutex_);
        if (refusal != nullptr && commandStatus == MediaPlayerStatus::error) *refusal = commandRefusal;
        return commandStatus;
    }

    Subscription observe(std::function<void(const MediaPlayerChange&)> changed) override {
        return observers_.add(std::move(changed));
    }
    std::size_t observerCount() const { return observers_.size(); }

    struct Read {
        std::string busName;
        double timeout;
    };
    // Set and inspected by the test while no read or command is under way.
    MediaPlayerStatus readStatus = MediaPlayerStatus::ok;
    MediaPlayerStatus commandStatus = MediaPlayerStatus::ok;
    // The player's words for a command it refuses (with commandStatus error).
    std::string commandRefusal;
    std::function<void(std::string_view busName)> onRead;
    std::function<void(const Command&)> onCommand;
    std::vector<Read> reads;
    std::vector<Command> commands;

private:
    struct Entry {
        MediaPlayerInfo info;
        MediaPlayerState state;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Entry> players_;
    ObserverList<const MediaPlayerChange&> observers_;
};

}  // namespace velmora::platform
