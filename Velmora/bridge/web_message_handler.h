#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/platform/clock.h"
#include "Velmora/platform/executor.h"
#include "Velmora/platform/geometry.h"
#include "Velmora/platform/packet.h"
#include "Velmora/platform/task.h"
#include "Velmora/platform/web_view.h"
#include "Velmora/presentation/artwork_requests.h"

namespace velmora {

// The run modes of the command line that begin when the page is ready.
struct RunModes {
    bool selfTest = false;
    bool snapshotUI = false;
    bool liveCheck = false;
    bool requestMusicAccess = false;
    bool requestAudioAccess = false;
};

// What the shell offers the page's messages: the panel, the settings window,
// the preferences, the visual's pause and the runs. Main thread.
class WebMessageTarget {
public:
    virtual ~WebMessageTarget() = default;

    virtual std::uint16_t pagePort() const = 0;
    virtual bool isQuitting() const = 0;

    // The page announced itself: it is loaded, and a packet goes out at once.
    virtual void pageReady() = 0;
    virtual void setExpanded(bool expanded) = 0;
    virtual void hidePanel() = 0;
    virtual void openSettings() = 0;
    virtual void openMusicPermissions() = 0;
    virtual void openAudioPermissions() = 0;
    virtual void toggleVisualPause() = 0;
    // The preference store's answer: false when nothing was stored.
    virtual bool setPreference(const std::string& key, const platform::Packet& value) = 0;
    virtual bool reduceMotion() const = 0;
    virtual void setMotionOverride(bool override) = 0;
    // A stored preference reaches the settings window, the panel and the page.
    virtual void preferenceApplied() = 0;
    virtual void runValidation() = 0;
    virtual void runLiveCheck() = 0;
    // Writes a picture of the page a little later.
    virtual void snapshotUI() = 0;
};

// What the music session offers the page's messages: Music's connection,
// its playback and the capture. Main thread.
class MusicMessageTarget {
public:
    virtual ~MusicMessageTarget() = default;

    virtual void connectMusic() = 0;
    virtual void performMusic(const std::string& command) = 0;
    virtual void startCapture() = 0;
    virtual void stopCapture() = 0;
};

// The page's messages: where they may come from, what is recorded of them
// and which native operation each one starts. Main thread only.
class WebMessageHandler {
public:
    static constexpr std::size_t kInputHistoryLimit = 24;

    // The targets and services outlive the handler.
    WebMessageHandler(WebMessageTarget& shell, MusicMessageTarget& music,
                      presentation::ArtworkRequests& artwork, platform::MainThread& main, platform::Clock& clock,
                      RunModes modes);
    WebMessageHandler(const WebMessageHandler&) = delete;
    WebMessageHandler& operator=(const WebMessageHandler&) = delete;

    // Only the main frame of our own page server is heard.
    bool accepts(const platform::ScriptMessage& message) const;
    void receive(const platform::ScriptMessage& message);

    const std::string& lastUserAction() const { return lastUserAction_; }
    std::int64_t userActionCount() const { return userActionCount_; }
    const platform::Packet& lastWebInput() const { return lastWebInput_; }
    platform::Packet webInputHistory() const;
    std::size_t webInputCount() const { return webInputHistory_.size(); }
    const platform::Packet& visual() const { return visual_; }
    bool validationStarted() const { return validationStarted_; }

private:
    void dispatch(const std::string& action, const platform::Packet* value);
    void ready();
    void artwork(const platform::Packet* value);
    void preference(const platform::Packet* value);
    void visualStats(const platform::Packet* value);

    WebMessageTarget& target_;
    MusicMessageTarget& music_;
    presentation::ArtworkRequests& artwork_;
    platform::MainThread& main_;
    platform::Clock& clock_;
    RunModes modes_;
    // Tasks and posted work hold this weakly and stop once it is gone.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);

    std::string lastUserAction_ = "none";
    std::int64_t userActionCount_ = 0;
    platform::Packet lastWebInput_ = platform::Packet::object();
    std::deque<platform::Packet> webInputHistory_;
    platform::Packet visual_ = platform::Packet::object();
    bool validationStarted_ = false;
};

}  // namespace velmora
