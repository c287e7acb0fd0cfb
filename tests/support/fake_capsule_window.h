#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "Velmora/platform/capsule_window.h"

namespace velmora::platform {

// A capsule window that remembers what was asked of it. Frames apply at once;
// it becomes key only while allowed. A tracking loop takes the events queued
// with `queueTrackingEvent` and then those posted with `postEvent`, in order,
// and ends with "no event" when both are exhausted and the handler has not
// stopped it. `whileTracking` runs at each turn of the loop, as the desktop's
// timers and posted work would.
class FakeCapsuleWindow final : public CapsuleWindow {
public:
    void setContentView(std::shared_ptr<View> view) override { content = std::move(view); }
    Rect frame() const override { return frame_; }
    void setFrame(const Rect& frame, bool) override {
        frame_ = frame;
        frames.push_back(frame);
    }
    void orderFrontRegardless() override {
        ++orderFrontCount;
        visible_ = true;
    }
    void makeKeyAndOrderFront() override {
        ++makeKeyCount;
        visible_ = true;
        if (canBecomeKey_) key_ = true;
    }
    void resignKeyWindow() override {
        ++resignKeyCount;
        key_ = false;
    }
    void orderOut() override {
        ++orderOutCount;
        visible_ = false;
        key_ = false;
    }
    bool isVisible() const override { return visible_; }
    bool isKeyWindow() const override { return key_; }
    std::int64_t windowNumber() const override { return number; }
    void setCanBecomeKey(bool canBecomeKey) override { canBecomeKey_ = canBecomeKey; }
    bool canBecomeKey() const override { return canBecomeKey_; }
    void setIgnoresMouseEvents(bool ignores) override {
        if (ignores != ignores_) ++ignoresChanges;
        ignores_ = ignores;
    }
    bool ignoresMouseEvents() const override { return ignores_; }
    void setEventHandler(std::function<bool(const MouseEvent&)> handler) override {
        handler_ = std::move(handler);
    }
    // Answers like the dispatch: true when the content received the event.
    void sendEvent(const MouseEvent& event) override {
        bool handOn = !handler_ || handler_(event);
        if (handOn) delivered.push_back(event);
    }
    void postEvent(const MouseEvent& event) override { posted.push_back(event); }
    void trackEvents(EventMask mask, double timeout, const TrackingHandler& handler) override {
        ++trackingLoops;
        lastTrackingMask = mask;
        lastTrackingTimeout = timeout;
        bool stop = false;
        endTracking_ = false;
        while (!stop && !endTracking_) {
            // The loop's turn for timers and posted work.
            if (whileTracking) whileTracking();
            if (endTracking_) break;
            std::deque<MouseEvent>& source = !tracking.empty() ? tracking : posted;
            if (source.empty()) {
                handler(nullptr, stop);
                break;
            }
            MouseEvent event = source.front();
            source.pop_front();
            if (matches(mask, event.type)) handler(&event, stop);
        }
        endTracking_ = false;
    }
    void endTracking() override {
        ++endTrackingCount;
        endTracking_ = true;
    }
    void performWindowDrag(const MouseEvent& mouseDown) override { drags.push_back(mouseDown); }
    void setCancelOperation(std::function<void()> cancel) override { cancel_ = std::move(cancel); }
    void setResignKeyHandler(std::function<void()> handler) override { resignKeyHandler_ = std::move(handler); }
    std::optional<Image> compositedImage() override { return visible_ ? image : std::nullopt; }

    // The desktop's side.
    void queueTrackingEvent(const MouseEvent& event) { tracking.push_back(event); }
    void pressEscape() {
        if (cancel_) cancel_();
    }
    // The window manager moved the window (a drag).
    void moveByDesktop(const Rect& frame) { frame_ = frame; }
    void resignKey() { key_ = false; }
    // The desktop gave the keyboard focus to another window.
    void loseKeyToDesktop() {
        if (!key_) return;
        key_ = false;
        if (resignKeyHandler_) resignKeyHandler_();
    }

    std::shared_ptr<View> content;
    std::vector<Rect> frames;
    std::vector<MouseEvent> delivered;
    std::deque<MouseEvent> posted;
    std::deque<MouseEvent> tracking;
    std::vector<MouseEvent> drags;
    std::optional<Image> image;
    std::function<void()> whileTracking;
    std::int64_t number = 4711;
    int orderFrontCount = 0;
    int makeKeyCount = 0;
    int orderOutCount = 0;
    int resignKeyCount = 0;
    int endTrackingCount = 0;
    int ignoresChanges = 0;
    int trackingLoops = 0;
    EventMask lastTrackingMask = 0;
    double lastTrackingTimeout = 0;

private:
    Rect frame_;
    bool visible_ = false;
    bool key_ = false;
    bool canBecomeKey_ = false;
    bool ignores_ = false;
    bool endTracking_ = false;
    std::function<bool(const MouseEvent&)> handler_;
    std::function<void()> cancel_;
    std::function<void()> resignKeyHandler_;
};

}  // namespace velmora::platform
