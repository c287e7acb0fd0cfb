// The clipping container: where it puts the web view, what a hit test finds,
// and the rounded corners it cuts out of what the page draws.
#include "tests/web/web_session.h"

namespace velmora::testing {
namespace {

using ClippingContainerTest = WebSession;

GtkAllocation allocationOf(GtkWidget* widget) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    return a;
}

TEST_F(ClippingContainerTest, PlacesTheWebViewFromTheBottomLeftWithoutResizingIt) {
    web->setFrame({20, 10, 100, 40});
    ASSERT_TRUE(waitFor([&] { return allocationOf(web->widget()).width == 100; }));
    GtkAllocation a = allocationOf(web->widget());
    EXPECT_EQ(a.x, 20);
    EXPECT_EQ(a.y, kHeight - 50);
    EXPECT_EQ(a.height, 40);
    EXPECT_EQ(clip.frame(), (platform::Rect{0, 0, kWidth, kHeight}));

    // The window grows: the web view keeps its size and its distance from the bottom.
    gtk_widget_set_size_request(window, 300, 150);
    gtk_window_resize(GTK_WINDOW(window), 300, 150);
    ASSERT_TRUE(waitFor([&] { return gtk_widget_get_allocated_height(clip.widget()) == 150; }));
    a = allocationOf(web->widget());
    EXPECT_EQ(a.x, 20);
    EXPECT_EQ(a.y, 150 - 50);
    EXPECT_EQ(a.width, 100);
    EXPECT_EQ(a.height, 40);
    EXPECT_EQ(web->frame(), (platform::Rect{20, 10, 100, 40}));
    EXPECT_EQ(web->bounds(), (platform::Rect{0, 0, 100, 40}));
}

TEST_F(ClippingContainerTest, IsAViewOurWindowsCanShow) {
    std::shared_ptr<platform::WebClippingView> shared(&clip, [](auto*) {});
    std::shared_ptr<platform::View> content = shared;
    auto* gtkView = dynamic_cast<platform::GtkView*>(content.get());
    ASSERT_NE(gtkView, nullptr);
    EXPECT_EQ(gtkView->widget(), clip.widget());
}

TEST_F(ClippingContainerTest, HitTestFindsTheWebViewOrTheContainer) {
    web->setFrame({20, 10, 100, 40});
    ASSERT_TRUE(waitFor([&] { return allocationOf(web->widget()).width == 100; }));
    struct Case {
        platform::Point point;
        std::optional<std::string> type;
        bool inWeb;
    };
    const Case cases[] = {
        {{70, 30}, "WebKitWebView", true},  // inside the web view
        {{20, 10}, "WebKitWebView", true},  // its bottom-left corner
        {{200, 100}, "ClipBox", false},     // the container beside it
        {{10, 100}, "ClipBox", false},
        {{-1, 5}, std::nullopt, false},  // outside altogether
        {{10, kHeight + 1}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto hit = clip.hitTest(c.point);
        ASSERT_EQ(hit.has_value(), c.type.has_value()) << c.point.x << "," << c.point.y;
        if (!hit) continue;
        EXPECT_EQ(hit->typeName, *c.type) << c.point.x << "," << c.point.y;
        EXPECT_EQ(hit->inWebView, c.inWeb) << c.point.x << "," << c.point.y;
    }
    web->setHidden(true);
    EXPECT_TRUE(web->isHidden());
    ASSERT_TRUE(waitFor([&] { return !gtk_widget_is_drawable(web->widget()); }));
    EXPECT_FALSE(clip.hitTest({70, 30})->inWebView);
}

TEST_F(ClippingContainerTest, CutsRoundedCornersOutOfThePage) {
    ASSERT_TRUE(loadAndWaitReady(address("paint.html")));
    settle(0.3);
    for (double radius : {40.0, 26.0}) {
        clip.setCornerRadius(radius);
        settle(0.2);
        // What the display shows (no compositor: the window's own pixels,
        // with the window's background where the corners are cut).
        GdkPixbuf* shown = gdk_pixbuf_get_from_window(gtk_widget_get_window(window), 0, 0, kWidth, kHeight);
        ASSERT_TRUE(shown);
        const guchar* data = gdk_pixbuf_get_pixels(shown);
        const int stride = gdk_pixbuf_get_rowstride(shown);
        const int channels = gdk_pixbuf_get_n_channels(shown);
        auto isRed = [&](int x, int y) {
            const guchar* p = data + y * stride + x * channels;
            return p[0] == 255 && p[1] == 0 && p[2] == 0;
        };
        // The page's red left half: cut at the corners, whole inside the curve.
        EXPECT_FALSE(isRed(1, 1)) << radius;
        EXPECT_FALSE(isRed(1, kHeight - 2)) << radius;
        const int inside = static_cast<int>(radius * 0.3) + 2;  // just inside the arc on the diagonal
        EXPECT_TRUE(isRed(inside, inside)) << radius;
        EXPECT_TRUE(isRed(inside, kHeight - 1 - inside)) << radius;
        EXPECT_TRUE(isRed(1, kHeight / 2)) << radius;
        // Beyond the radius the edge is not cut.
        EXPECT_TRUE(isRed(static_cast<int>(radius) + 2, 0)) << radius;
        EXPECT_FALSE(isRed(static_cast<int>(radius) - 4, 0)) << radius;
        g_object_unref(shown);
    }
    EXPECT_EQ(clip.cornerRadius(), 26.0);
}

}  // namespace
}  // namespace velmora::testing
