/*
 * Stands in for the shell behind the status menu: the menu reads its state through the const
 * getters, and each command it gives is appended to calls as text. Tests set the public fields
 * directly and compare calls in order. Showing, hiding and pausing also change the matching field
 * and then run changed, while the other commands leave nothing but their record.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Velmora/app/status_menu.h"

namespace velmora::testing {

// The shell as the status menu sees it: plain state, and every call recorded.
class RecordingStatusMenuTarget : public StatusMenuTarget {
public:
    bool visible = true, expanded = false, active = false, busy = false;
    bool paused = false, connecting = false;
    platform::Packet music = platform::Packet::object();
    std::vector<std::string> calls;
    // Runs after what the menu shows has changed (the panel shown or hidden,
    // the visual paused), as the shell's own change reports would.
    std::function<void()> changed;

    bool panelVisible() const override { return visible; }
    bool panelExpanded() const override { return expanded; }
    bool captureActive() const override { return active; }
    bool commandBusy() const override { return busy; }
    bool effectivePause() const override { return paused; }
    bool musicConnecting() const override { return connecting; }
    const platform::Packet& musicControlValue() const override { return music; }

    void showPanel() override {
        calls.push_back("showPanel");
        visible = true;
        // Comes last so that a callback reading the target finds the call recorded and visible
        // already true.
        if (changed) changed();
    }
    void hidePanel() override {
        calls.push_back("hidePanel");
        visible = false;
        if (changed) changed();
    }
    void setExpanded(bool e) override {
        // The argument becomes part of the text, as in "setExpanded true". The field expanded
        // keeps its value, so a test that needs panelExpanded() to follow sets it directly.
        calls.push_back(std::string("setExpanded ") + (e ? "true" : "false"));
    }
    void resetCapsulePosition() override { calls.push_back("resetCapsulePosition"); }
    void openSettings() override { calls.push_back("openSettings"); }
    void connectMusic() override { calls.push_back("connectMusic"); }
    void startCapture() override { calls.push_back("startCapture"); }
    void stopCapture() override { calls.push_back("stopCapture"); }
    void toggleVisualPause() override {
        calls.push_back("toggleVisualPause");
        paused = !paused;
        if (changed) changed();
    }
    void performMusic(const std::string& command) override { calls.push_back("performMusic " + command); }
    void quit() override { calls.push_back("quit"); }
};

}  // namespace velmora::testing
