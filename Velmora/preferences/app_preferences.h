#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Velmora/platform/defaults.h"
#include "Velmora/platform/packet.h"

namespace velmora {

// A closed interval of doubles.
struct ClosedRange {
    double lower;
    double upper;
};

// The user's visual and behavioural choices, read from and written to the
// user defaults. The readers answer from typed copies that are read again,
// all at once, whenever the store's change count has moved, so a value
// written by any path (the page, the settings window, the panel, another
// process) is seen by the next read, and a packet many times a second costs
// one look at the count instead of a lookup per key. Each value is
// validated when read and falls back to a fixed default; garbage in the
// store is never repaired, only read as the default or the nearest bound.
// Main thread only.
class AppPreferences {
public:
    // The shapes the page can draw; 3 is not one of them.
    static bool isShape(std::int64_t number);
    // What "musicSource" may hold: empty, or what may follow
    // "org.mpris.MediaPlayer2." in a bus name ("music" among them).
    static bool isMusicSourceName(std::string_view name);

    explicit AppPreferences(std::shared_ptr<platform::UserDefaults> store);

    // The underlying domain; the capsule panel keeps its position in it too.
    const std::shared_ptr<platform::UserDefaults>& store() const { return store_; }

    int shape() const;
    double capsuleOpacity() const;
    double sensitivity() const;
    double intensity() const;
    // The material pair of the current shape.
    double roughness() const;
    double light() const;
    bool baseMotion() const;
    bool visualPaused() const;
    bool autoCapture() const;
    bool musicEnabled() const;
    // Whether listening has ever been started; until it has, and until Music
    // has been connected once, the panel says what its two buttons do.
    bool hasListened() const;
    // The user's choice to start with the session. The settings window keeps
    // the login item in step with it; the page never sees it.
    bool launchAtLogin() const;
    std::string quality() const;
    std::int64_t displayID() const;
    // Whose music is followed: "" chooses automatically, "music" is Music,
    // any other name a media player by the name it takes on the session bus.
    // Not part of the page's packet.
    std::string musicSource() const;

    // The stored number under `key` clamped into `range`; `fallback` when
    // nothing, something that is not a number, or a non-finite number is
    // stored. A stored boolean is the number 0 or 1.
    double number(const std::string& key, double fallback, ClosedRange range) const;

    // The twelve settings the page receives with every state, and
    // "hasListened", which the app packet carries beside them.
    const platform::Packet& value() const;

    // The single writer. `value` is loosely typed, as it arrives from the page
    // (a boolean counts as a number). Validates per key, clamps ranged
    // numbers, and answers whether anything was stored.
    bool set(const std::string& key, const nlohmann::json& value);

    // Back to the default material for the current shape only.
    void resetMaterial();

    // What the user should be told about the settings' persistence: the
    // store's sentence for a failed save, else for a file it moved aside;
    // empty when all is well. Cheap enough to ask on every packet.
    const std::string& problem() const;

    // The last save, when the application quits: writes what is pending and
    // answers the lines for standard error (what could not be saved and why,
    // and where an unreadable settings file was kept); none when all is well.
    std::vector<std::string> saveForQuit();

private:
    struct Values {
        int shape = 0;
        double capsuleOpacity = 0;
        double sensitivity = 0;
        double intensity = 0;
        double roughness = 0;
        double light = 0;
        bool baseMotion = false;
        bool visualPaused = false;
        bool autoCapture = false;
        bool musicEnabled = false;
        bool hasListened = false;
        bool launchAtLogin = false;
        std::string quality;
        std::int64_t displayID = 0;
        std::string musicSource;
        platform::Packet packet;
        std::string problem;
    };

    // The copies, read again when the store's count is not the one they were
    // read at.
    const Values& current() const;
    Values readAll() const;
    int storedShape() const;
    std::string materialKey(std::string_view name) const;
    static std::string materialKey(std::string_view name, int shape);

    std::shared_ptr<platform::UserDefaults> store_;
    mutable Values values_;
    mutable std::optional<std::uint64_t> readAt_;
};

}  // namespace velmora
