#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/music/music_changes.h"
#include "Velmora/platform/accessibility.h"
#include "Velmora/platform/executor.h"
#include "Velmora/platform/geometry.h"
#include "Velmora/platform/packet.h"
#include "Velmora/platform/workspace.h"

namespace velmora::presentation {

// What the companion page needs to present the current track, read from the
// upper part of Music's main window: the title, artist and album of the
// track display ("LCD section") with their track key, the window's frame, a
// flattened list of the interesting elements, and the square-ish rectangles
// that may hold the artwork thumbnail (the artwork capture is pointed at one
// of them).
//
// The walk runs on the "velmora.presentation" queue; everything else lives on
// the main thread, where each result is published in one closure with a new
// revision. A refresh asked for while one runs is dropped. Each published
// inspection points `changes` at the Music it found, so that Music's own
// notifications say when to look again.
class MusicPresentation {
public:
    static constexpr const char* kQueueLabel = "velmora.presentation";
    // Every read of the walk is bounded by this; the bus would wait 25 s.
    static constexpr float kMessagingTimeout = 0.25f;
    static constexpr std::size_t kChildLimit = 35;
    static constexpr int kDeepestDepth = 7;
    static constexpr int kVisitBudget = 130;
    // Points below the window's top edge that the walk looks at (outside toolbars).
    static constexpr double kBand = 170;
    static constexpr std::size_t kTextLimit = 300;

    // How far an inspection got; the page reads it as "state".
    enum class WindowState { waiting, unavailable, noWindow, minimized, ready };
    static const char* nameOf(WindowState state);

    // What was published last, as the artwork request checks it.
    struct Published {
        long long revision = 0;
        WindowState state = WindowState::waiting;
        // The track display's key; none when the display was not read.
        std::optional<std::string> trackKey;
    };

    // One inspection's outcome: its state and track key, the packet for the
    // page without "revision", and the artwork candidates (empty unless the
    // window was reached).
    struct Inspection {
        WindowState state = WindowState::waiting;
        std::optional<std::string> trackKey;
        platform::Packet packet;
        std::vector<platform::Rect> images;
        // The Music inspected, when its application was found.
        platform::AXElement application;
        std::int32_t pid = 0;
    };

    // The services outlive the presentation.
    MusicPresentation(platform::Runtime& runtime, platform::Accessibility& accessibility,
                      platform::Workspace& workspace);
    ~MusicPresentation();

    MusicPresentation(const MusicPresentation&) = delete;
    MusicPresentation& operator=(const MusicPresentation&) = delete;

    // Main thread. Starts one inspection unless one is running.
    void refresh();

    // Main thread, all of them.
    const platform::Packet& value() const { return value_; }
    const std::vector<platform::Rect>& images() const { return images_; }
    const Published& published() const { return published_; }
    long long revision() const { return published_.revision; }
    bool isBusy() const { return busy_; }
    // Invoked on the main thread after a refresh was published.
    std::function<void()> onChange;
    // What the Music last inspected tells of its own changes.
    music::MusicChanges& changes() { return changes_; }
    const music::MusicChanges& changes() const { return changes_; }

    // The inspection itself, blocking; any thread.
    static Inspection inspect(platform::Accessibility& accessibility, const platform::Workspace& workspace);

private:
    platform::MainThread& main_;
    platform::Accessibility& accessibility_;
    platform::Workspace& workspace_;
    std::shared_ptr<platform::SerialQueue> queue_;

    bool busy_ = false;
    Published published_;
    platform::Packet value_;
    std::vector<platform::Rect> images_;
    music::MusicChanges changes_;
    // Posted closures find the presentation through this; it expires with it.
    std::shared_ptr<MusicPresentation*> self_;
};

}  // namespace velmora::presentation
