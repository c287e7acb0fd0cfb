#pragma once

#include <memory>

#include "Velmora/platform/web_view.h"

namespace velmora {

// The companion page's view as the panel uses it: the desktop's web view,
// which takes the first click on an inactive window at once, and the corner
// radius of its layer (the clipping view does the rounding on screen).
class CompanionWebView {
public:
    explicit CompanionWebView(std::shared_ptr<platform::WebView> view) : view_(std::move(view)) {}

    platform::WebView& view() const { return *view_; }
    const std::shared_ptr<platform::WebView>& shared() const { return view_; }

    // Every click counts, even the one that makes the window key.
    bool acceptsFirstMouse() const { return true; }

    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius) { cornerRadius_ = radius; }

private:
    std::shared_ptr<platform::WebView> view_;
    double cornerRadius_ = 0;
};

}  // namespace velmora
