/*
 * Makes one timed pass over the music metadata and the audio capture and writes what it saw as a
 * JSON report. A coroutine lets things settle, asks for a reading, starts the capture only where
 * access is already granted, then takes samples at a fixed pace. The packet builders turn loosely
 * shaped input into objects with fixed keys. Only the file write is handed to the writer queue;
 * its result decides both the printed line and the answer.
 */
#include "Velmora/app/live_check.h"

#include <iostream>
#include <optional>
#include <utility>

#include "Velmora/bridge/diagnostic_writer.h"

namespace velmora {

using platform::Packet;

namespace {

// The member when it is of the wanted kind, `fallback` otherwise.
template <class IsKind>
Packet memberOr(const Packet& object, const char* key, IsKind isKind, Packet fallback) {
    if (!object.is_object()) return fallback;
    auto found = object.find(key);
    // A member of the wrong kind counts as missing: an "rms" holding text gives the fallback 0, so
    // no stray kind reaches the report.
    if (found == object.end() || !isKind(*found)) return fallback;
    return *found;
}

bool isString(const Packet& value) {
    return value.is_string();
}
bool isNumber(const Packet& value) {
    return value.is_number();
}
bool isBoolean(const Packet& value) {
    return value.is_boolean();
}
bool isArray(const Packet& value) {
    return value.is_array();
}
bool isObject(const Packet& value) {
    return value.is_object();
}

}  // namespace

LiveCheck::LiveCheck(LiveCheckParts parts) : parts_(std::move(parts)) {}

// An empty audio packet gives state "unknown", rms 0, db -100 and an empty spectrum. A missing fps
// becomes null instead, which keeps "not measured" apart from a measured 0.
Packet LiveCheck::sample(const Packet& audio, const Packet& visual) {
    return Packet{
        {"state", memberOr(audio, "state", isString, "unknown")},
        {"rms", memberOr(audio, "rms", isNumber, 0)},
        {"db", memberOr(audio, "db", isNumber, -100)},
        {"buffers", memberOr(audio, "buffers", isNumber, 0)},
        {"spectrum", memberOr(audio, "spectrum", isArray, Packet::array())},
        {"field", memberOr(visual, "audioField", isObject, Packet::object())},
        {"fps", memberOr(visual, "fps", isNumber, nullptr)},
    };
}

Packet LiveCheck::report(bool preflight, Packet samples) const {
    const Packet& music = parts_.metadata->value();
    return Packet{
        {"updatedAt", parts_.clock.wallClock()},
        {"bundlePath", parts_.bundlePath},
        {"version", parts_.version},
        {"screenCapturePreflight", preflight},
        {"musicState", memberOr(music, "state", isString, "unknown")},
        {"authorized", memberOr(music, "authorized", isBoolean, false)},
        {"controlBackend", memberOr(music, "backend", isString, "accessibility")},
        {"playbackState", memberOr(music, "playbackState", isString, "unknown")},
        {"capabilities", memberOr(music, "capabilities", isObject, Packet::object())},
        {"samples", std::move(samples)},
        {"note", kNote},
    };
}

platform::Task<bool> LiveCheck::run() {
    auto& main = parts_.main;
    co_await platform::sleep(main, kSettle);
    parts_.metadata->read(false);
    // The reading hands nothing back here, so a fixed wait gives it time to land in the metadata
    // before the report uses it.
    co_await platform::sleep(main, kReadWait);

    const bool preflight = parts_.screenCaptureAccess();
    auto capture = parts_.capture;
    if (preflight) {
        parts_.expand();
        co_await capture->start();
    }

    Packet samples = Packet::array();
    for (int i = 0; i < kSampleCount; ++i) {
        // Waiting comes before sampling, so the first sample is taken 0.5 s in and the twelfth at
        // 6 s. Without access the loop still runs, and the report keeps its shape.
        co_await platform::sleep(main, kSampleInterval);
        samples.push_back(sample(capture->snapshot(), parts_.visual()));
    }

    std::size_t heard = 0;
    for (const auto& one : samples) heard += one.at("state") == "signal" ? 1 : 0;
    // Counted before the samples are moved into the report, since a moved-from packet need not
    // keep its size.
    const std::size_t taken = samples.size();
    std::optional<std::string> bytes = platform::serializePretty(report(preflight, std::move(samples)));
    bool written = false;
    if (bytes) {
        auto write = [file = parts_.report, text = std::move(*bytes)] {
            return DiagnosticWriter::replaceAtomically(file, text);
        };
        written = co_await platform::onQueue(*parts_.writer, main, std::move(write));
    }
    co_await capture->stop();
    // The one line a person running it by hand reads: the outcome and where
    // the details are.
    if (written) {
        // Passing means that the report was written: 0 of 12 samples with a signal still passes.
        std::cout << "Live check passed: " << heard << " of " << taken
                  << " samples heard a signal; report: " << parts_.report.string() << std::endl;
    } else {
        std::cout << "Live check failed: the report could not be written to " << parts_.report.string()
                  << std::endl;
    }
    co_return written;
}

}  // namespace velmora
