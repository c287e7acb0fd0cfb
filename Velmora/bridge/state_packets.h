#pragma once

#include <string>

#include "Velmora/platform/packet.h"

namespace velmora {

// The system's reduce-motion setting pauses the visuals unless the user has
// resumed them explicitly.
bool effectivePause(bool visualPausedPreference, bool reduceMotion, bool motionOverride);

struct AppInputs {
    platform::Packet panel;     // the panel controller's packet
    platform::Packet settings;  // the preference packet; its "hasListened" goes beside it
    bool visualPaused = false;
    bool screenRecordingAuthorized = false;
    std::string version;
    bool captureBusy = false;
    // Sentences for the user, empty when all is well: changed settings that
    // could not be saved (or a settings file moved aside), reports that could
    // not be written.
    std::string settingsProblem;
    std::string diagnosticsProblem;
};
platform::Packet appValue(const AppInputs& inputs);

struct MusicInputs {
    bool launchingMusic = false;
    std::string launchError;
    const platform::Packet& control;       // the Music control packet
    const platform::Packet& presentation;  // the window inspector's packet
    std::string coverTrackKey;
    std::string coverURI;
    bool coverBusy = false;
    std::string artworkDetail;
    // What the page calls the source: "Music", or the player's own name.
    std::string sourceName = "Music";
};
platform::Packet musicValue(const MusicInputs& inputs);

// The "metadata" entry of a presentation packet when it is an object of
// strings; null otherwise.
const platform::Packet* presentationMetadata(const platform::Packet& presentation);

struct HealthInputs {
    double updatedAt = 0;
    int pid = 0;
    std::string version;
    std::string lastUserAction;
    std::int64_t userActionCount = 0;
    std::int64_t connectRequests = 0;
    platform::Packet consent;
    platform::Packet lastWebInput;
    platform::Packet webInputHistory;
    platform::Packet nativePointerEvents;
    std::int64_t nativeMouseDowns = 0;
    platform::Packet lastNativeMouse;
    platform::Packet audio;
    platform::Packet music;
    bool expanded = false;
    bool ignoresMouseEvents = false;
};
platform::Packet healthRecord(const HealthInputs& inputs);

struct StatusInputs {
    std::string bundlePath;
    int pid = 0;
    int port = 0;
    platform::Packet app;
    platform::Packet audio;
    platform::Packet music;
    platform::Packet musicCommands;
    platform::Packet visual;
    std::string lastUserAction;
    std::int64_t userActionCount = 0;
    std::string system;
};
platform::Packet statusRecord(StatusInputs inputs);

}  // namespace velmora
