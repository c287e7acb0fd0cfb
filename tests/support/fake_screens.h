/*
 * Serves a list of screens from memory and lets the test swap it. The list starts as one standard
 * screen unless the constructor is given another. A swap stores the list and the main index before
 * it notifies, so an observer that queries back sees the new set.
 */
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "Velmora/platform/screens.h"

namespace velmora::platform {

// Screens the test sets; `setScreens` notifies like a configuration change.
class FakeScreens final : public Screens {
public:
    FakeScreens() = default;
    explicit FakeScreens(std::vector<Screen> screens) : screens_(std::move(screens)) {}

    // A 1440 x 900 screen with a 25-point band reserved at its top.
    static Screen standard(std::int64_t displayNumber = 1, const std::string& name = "Built-in Display") {
        Screen s;
        s.frame = {0, 0, 1440, 900};
        // Both frames start at y = 0 and y grows upward, so the band is the 900 - 875 = 25 points
        // above the visible frame.
        s.visibleFrame = {0, 0, 1440, 875};
        s.displayNumber = displayNumber;
        s.localizedName = name;
        return s;
    }

    std::vector<Screen> screens() const override { return screens_; }
    std::optional<Screen> mainScreen() const override {
        if (screens_.empty()) return std::nullopt;
        // An index past the end falls back to the first screen: with two screens and index 5,
        // screen 0 is the main one.
        return screens_[mainIndex_ < screens_.size() ? mainIndex_ : 0];
    }
    Subscription observeChanges(std::function<void()> changed) override {
        return observers_.add(std::move(changed));
    }

    void setScreens(std::vector<Screen> screens, std::size_t mainIndex = 0) {
        screens_ = std::move(screens);
        mainIndex_ = mainIndex;
        observers_.notify();
    }
    std::size_t observerCount() const { return observers_.size(); }

private:
    std::vector<Screen> screens_{standard()};
    std::size_t mainIndex_ = 0;
    ObserverList<> observers_;
};

}  // namespace velmora::platform
