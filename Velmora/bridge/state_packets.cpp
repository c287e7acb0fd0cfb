/*
 * Builds the values the page receives and the two diagnostic records from plain input structs,
 * keeping no state between calls. appValue() and musicValue() start from a packet handed in and
 * lay their own entries over it, so the order of assignments decides which one wins.
 * healthRecord() picks single entries out of the audio and music packets, while statusRecord()
 * embeds them whole, less the artwork.
 */
#include "Velmora/bridge/state_packets.h"

namespace velmora {

using platform::Packet;

namespace {

Packet entry(const Packet& packet, const char* key, Packet fallback) {
    // A packet that is no object counts as one without the key. An entry that is present is
    // returned whatever its type.
    if (!packet.is_object()) return fallback;
    auto found = packet.find(key);
    return found == packet.end() ? fallback : *found;
}

bool isMpris(const Packet& music) {
    auto backend = music.find("backend");
    return backend != music.end() && *backend == "mpris";
}

}  // namespace

bool effectivePause(bool visualPausedPreference, bool reduceMotion, bool motionOverride) {
    return visualPausedPreference || (reduceMotion && !motionOverride);
}

Packet appValue(const AppInputs& inputs) {
    // Works on a copy of the panel's packet; entries set below replace panel entries of the same
    // name.
    Packet app = inputs.panel.is_object() ? inputs.panel : Packet::object();
    app["settings"] = inputs.settings;
    // Whether listening was ever started is remembered with the settings but
    // is not one the user sets: the page reads it beside them.
    Packet& settings = app["settings"];
    if (settings.is_object()) {
        if (auto found = settings.find("hasListened"); found != settings.end()) {
            // Copied out before the erase, which invalidates `found`.
            app["hasListened"] = *found;
            settings.erase(found);
        }
    }
    app["visualPaused"] = inputs.visualPaused;
    app["screenRecordingAuthorized"] = inputs.screenRecordingAuthorized;
    app["native"] = true;
    app["version"] = inputs.version;
    app["captureBusy"] = inputs.captureBusy;
    app["settingsProblem"] = inputs.settingsProblem;
    app["diagnosticsProblem"] = inputs.diagnosticsProblem;
    return app;
}

const Packet* presentationMetadata(const Packet& presentation) {
    if (!presentation.is_object()) return nullptr;
    auto found = presentation.find("metadata");
    if (found == presentation.end() || !found->is_object()) return nullptr;
    // One value that is not a string rejects the whole object, so callers can copy the entries
    // unchecked. An empty object passes.
    for (const auto& [key, value] : found->items()) {
        if (!value.is_string()) return nullptr;
    }
    // Points into `presentation` and is valid only as long as that packet lives unchanged.
    return &*found;
}

Packet musicValue(const MusicInputs& inputs) {
    // Launching wins over an old launch error. Both answers leave early with three entries, so
    // they carry no artwork or source name.
    if (inputs.launchingMusic) {
        return {{"state", "launching"}, {"authorized", false}, {"description", "Opening Music…"}};
    }
    if (!inputs.launchError.empty()) {
        return {{"state", "unavailable"}, {"authorized", false}, {"description", inputs.launchError}};
    }
    Packet music = inputs.control.is_object() ? inputs.control : Packet::object();
    if (const Packet* metadata = presentationMetadata(inputs.presentation)) {
        // Metadata replaces control entries of the same name, and the assignments further down
        // replace both. Without usable metadata, the control packet's own entries stand.
        for (const auto& [key, value] : metadata->items()) music[key] = value;
        music["metadataAvailable"] = metadata->contains("title");
    }
    music["sourceName"] = inputs.sourceName;
    music["artworkTrackKey"] = inputs.coverTrackKey;
    music["presentation"] = inputs.presentation;
    music["artwork"] = inputs.coverURI;
    // A player's cover is the image its metadata points to, not pixels of a
    // window.
    music["artworkSource"] = isMpris(music) ? "mpris:artUrl" : "Music toolbar thumbnail";
    music["artworkBusy"] = inputs.coverBusy;
    music["artworkDetail"] = inputs.artworkDetail;
    return music;
}

// Missing entries get a fallback, so the record keeps the same keys in any state. While Music is
// launching, for example, the music packet has no "backend" or "playbackState", and the record
// shows "accessibility" and "unknown".
Packet healthRecord(const HealthInputs& in) {
    return {
        {"updatedAt", in.updatedAt},
        {"pid", in.pid},
        {"version", in.version},
        {"lastUserAction", in.lastUserAction},
        {"userActionCount", in.userActionCount},
        {"connectRequests", in.connectRequests},
        {"consent", in.consent},
        {"lastWebInput", in.lastWebInput},
        {"webInputHistory", in.webInputHistory},
        {"nativePointerEvents", in.nativePointerEvents},
        {"nativeMouseDowns", in.nativeMouseDowns},
        {"lastNativeMouse", in.lastNativeMouse},
        {"captureState", entry(in.audio, "state", "unknown")},
        {"captureDetail", entry(in.audio, "detail", "")},
        {"buffers", entry(in.audio, "buffers", 0)},
        {"musicState", entry(in.music, "state", "unknown")},
        {"authorized", entry(in.music, "authorized", false)},
        {"controlBackend", entry(in.music, "backend", "accessibility")},
        {"playbackState", entry(in.music, "playbackState", "unknown")},
        {"capabilities", entry(in.music, "capabilities", Packet::object())},
        {"expanded", in.expanded},
        {"ignoresMouseEvents", in.ignoresMouseEvents},
    };
}

// Taken by value, so the artwork can be cut out here and the packets moved into the record without
// touching the caller's.
Packet statusRecord(StatusInputs in) {
    if (in.music.is_object()) {
        if (auto artwork = in.music.find("artwork"); artwork != in.music.end()) {
            if (artwork->is_string()) {
                // Characters, not bytes: a data URI is ASCII, but count code
                // points so that the figure means the same for any text.
                const auto& text = artwork->get_ref<const std::string&>();
                std::size_t characters = 0;
                // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "é" is C3 A9:
                // C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, which makes one character.
                for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
                in.music["artworkDataLength"] = characters;
            }
            // Erased last, because `text` refers into this entry. Artwork that is not a string is
            // dropped without a length.
            in.music.erase("artwork");
        }
    }
    return {
        {"bundlePath", in.bundlePath},
        {"pid", in.pid},
        {"port", in.port},
        {"app", std::move(in.app)},
        {"audio", std::move(in.audio)},
        {"music", std::move(in.music)},
        {"musicCommands", std::move(in.musicCommands)},
        {"visual", std::move(in.visual)},
        {"lastUserAction", in.lastUserAction},
        {"userActionCount", in.userActionCount},
        {"resourcesLocal", true},
        {"system", in.system},
    };
}

}  // namespace velmora
