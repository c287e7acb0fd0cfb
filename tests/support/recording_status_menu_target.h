#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Velmora/app/status_menu.h"

namespace velmora::testing {

// The shell as the menu sees it: plain state, and every call recorded.
class RecordingStatusMenuTarget : public StatusMenuTarget {
public:
    bool visible = true, expanded = false, active = false, busy = false;
    bool paused = false, reduced = false, override_ = false, connecting = false;
    platform::Packet music = platform::Packet::object();
    std::vector<std::string> calls;
    // Runs after the panel was shown or hidden, as the panel's own change report would.
    std::function<void()> panelChanged;

    bool panelVisible() const override { return visible; }
    bool panelExpanded() const override { return expanded; }
    bool captureActive() const override { return active; }
    bool commandBusy() const override { return busy; }
    bool visualPausedPreference() const override { return paused; }
    bool reduceMotion() const override { return reduced; }
    bool motionOverride() const override { return override_; }
    bool musicConnecting() const override { return connecting; }
    const platform::Packet& musicControlValue() const override { return music; }

    void showPanel() override {
        calls.push_back("showPanel");
        visible = true;
        if (panelChanged) panelChanged();
    }
    void hidePanel() override {
        calls.push_back("hidePanel");
        visible = false;
        if (panelChanged) panelChanged();
    }
    void setExpanded(bool e) override {
        calls.push_back(std::string("setExpanded ") + (e ? "true" : "false"));
    }
    void resetCapsulePosition() override { calls.push_back("resetCapsulePosition"); }
    void openSettings() override { calls.push_back("openSettings"); }
    void connectMusic() override { calls.push_back("connectMusic"); }
    void startCapture() override { calls.push_back("startCapture"); }
    void stopCapture() override { calls.push_back("stopCapture"); }
    void performMusic(const std::string& command) override { calls.push_back("performMusic " + command); }
    void quit() override { calls.push_back("quit"); }
    bool setPreference(const std::string& key, const platform::Packet& value) override {
        calls.push_back("set " + key + " " + value.dump());
        if (key == "visualPaused" && value.is_boolean()) paused = value.get<bool>();
        return true;
    }
    void setMotionOverride(bool o) override {
        override_ = o;
        calls.push_back(std::string("override ") + (o ? "true" : "false"));
    }
    void refreshSettings() override { calls.push_back("refreshSettings"); }
    void publishNow() override { calls.push_back("publishNow"); }
};

}  // namespace velmora::testing
