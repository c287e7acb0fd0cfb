#pragma once

#include "Velmora/platform/linux/desktop/gtk_view.h"
#include "Velmora/platform/web_clipping_view.h"

typedef struct _GtkWidget GtkWidget;

namespace velmora::platform {

// The clipping view as a GTK container of our own: it draws its child inside
// a rounded rectangle of its allocation and gives the child exactly the frame
// the child asks for, converted from bottom-left to GTK's top-left origin on
// every allocation, so that the child keeps its size while the container
// grows or shrinks. It asks for no size of its own: the window's size is the
// window's business. It is a GtkView, so a window of ours can show it (hand it
// over as a WebClippingView to make it a plain View). Main thread only.
class WebClippingContainer final : public WebClippingView, public GtkView {
public:
    WebClippingContainer();
    ~WebClippingContainer() override;

    WebClippingContainer(const WebClippingContainer&) = delete;
    WebClippingContainer& operator=(const WebClippingContainer&) = delete;

    // The web view must be a WebKitView.
    void setWebView(WebView& web) override;
    double cornerRadius() const override { return radius_; }
    void setCornerRadius(double radius) override;
    Rect frame() const override;
    std::optional<ViewHit> hitTest(Point point) const override;

    // For the window that holds it.
    GtkWidget* widget() override { return widget_; }
    GtkWidget* widget() const { return widget_; }

private:
    GtkWidget* widget_;
    double radius_ = 0;
};

}  // namespace velmora::platform
