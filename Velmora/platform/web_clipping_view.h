#pragma once

#include <optional>

#include "Velmora/platform/geometry.h"
#include "Velmora/platform/view.h"
#include "Velmora/platform/web_view.h"

namespace velmora::platform {

// The container that frames the web view: it clips its content to a rounded
// rectangle of its own bounds and places its child where `WebView::setFrame`
// says, without resizing it when the container itself changes size.
class WebClippingView : public View {
public:
    // The only child; replaces an earlier one.
    virtual void setWebView(WebView& web) = 0;
    virtual double cornerRadius() const = 0;
    virtual void setCornerRadius(double radius) = 0;
    // In the coordinates of the window holding it (origin bottom left).
    virtual Rect frame() const = 0;
    Rect bounds() const { return {0, 0, frame().width(), frame().height()}; }
    // The deepest widget at `point` (this view's coordinates, origin bottom
    // left); nothing when the point lies outside.
    virtual std::optional<ViewHit> hitTest(Point point) const = 0;
};

}  // namespace velmora::platform
