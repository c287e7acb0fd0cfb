/*
 * Implements a GTK container that shows one web view at the frame the view reports, clipped to
 * rounded corners. ClipBox does the GTK work: allocation places the child, drawing clips it, and
 * add and remove maintain the child pointer. WebClippingContainer holds a reference to one such
 * widget and steers it by writing the web pointer and the radius into the struct, then queueing a
 * resize or a redraw. View coordinates count up from the bottom and GTK's count down from the top,
 * so allocation, frame() and hitTest() each flip y.
 */
#include "Velmora/platform/linux/web/gtk_web_clipping_container.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "Velmora/platform/linux/web/webkit_view.h"

namespace velmora::platform {
namespace {

// The GTK side: one child, placed from the frame its WebView reports.
struct ClipBox {
    // Must stay the first member: GObject casts the same pointer to the parent type.
    GtkContainer parent;
    GtkWidget* child;
    // Borrowed, and read on each allocation; it is set only once the child is in place and cleared
    // when the child leaves.
    const WebView* web;
    double radius;
};
struct ClipBoxClass {
    GtkContainerClass parent;
};

GType clip_box_get_type();
G_DEFINE_TYPE(ClipBox, clip_box, GTK_TYPE_CONTAINER)

ClipBox* asClipBox(GtkWidget* widget) {
    return G_TYPE_CHECK_INSTANCE_CAST(widget, clip_box_get_type(), ClipBox);
}

void clip_box_init(ClipBox* box) {
    // Without a window of its own, the box shares its parent's, so child positions must include
    // the allocation's own x and y.
    gtk_widget_set_has_window(GTK_WIDGET(box), FALSE);
    box->child = nullptr;
    box->web = nullptr;
    box->radius = 0;
}

void clipBoxPreferredSize(GtkWidget*, gint* minimum, gint* natural) {
    *minimum = *natural = 0;
}

void clipBoxAllocate(GtkWidget* widget, GtkAllocation* allocation) {
    gtk_widget_set_allocation(widget, allocation);
    ClipBox* box = asClipBox(widget);
    if (!box->child || !box->web || !gtk_widget_get_visible(box->child)) return;
    const Rect frame = box->web->frame();
    gint ignored;
    // GTK expects a widget's preferred size to be asked before it is allocated and may warn
    // otherwise; the answers do not matter, since the frame decides.
    gtk_widget_get_preferred_width(box->child, &ignored, nullptr);
    gtk_widget_get_preferred_height(box->child, &ignored, nullptr);
    GtkAllocation child;
    child.x = allocation->x + static_cast<int>(std::lround(frame.minX()));
    // The gap above the child is the box height less the frame's top edge: with y 10, height 600
    // and maxY 580, the child starts at 10 + 20 = 30.
    child.y = allocation->y + static_cast<int>(std::lround(allocation->height - frame.maxY()));
    child.width = std::max(1, static_cast<int>(std::lround(frame.width())));
    child.height = std::max(1, static_cast<int>(std::lround(frame.height())));
    gtk_widget_size_allocate(box->child, &child);
}

gboolean clipBoxDraw(GtkWidget* widget, cairo_t* cr) {
    ClipBox* box = asClipBox(widget);
    const double width = gtk_widget_get_allocated_width(widget);
    const double height = gtk_widget_get_allocated_height(widget);
    // Half the shorter side is the largest radius that fits: a 100 by 40 box with radius 30 is
    // drawn with 20.
    const double r = std::max(0.0, std::min({box->radius, width / 2, height / 2}));
    cairo_save(cr);
    cairo_new_path(cr);
    // Four quarter circles, clockwise from the top right; cairo joins each to the next with a
    // straight edge.
    cairo_arc(cr, width - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr, width - r, height - r, r, 0, G_PI / 2);
    cairo_arc(cr, r, height - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_clip(cr);
    if (box->child) gtk_container_propagate_draw(GTK_CONTAINER(widget), box->child, cr);
    cairo_restore(cr);
    return FALSE;
}

void clipBoxAdd(GtkContainer* container, GtkWidget* child) {
    ClipBox* box = asClipBox(GTK_WIDGET(container));
    // One child at most: a second is ignored, so setWebView() removes the old one first.
    if (box->child) return;
    box->child = child;
    gtk_widget_set_parent(child, GTK_WIDGET(container));
}

void clipBoxRemove(GtkContainer* container, GtkWidget* child) {
    ClipBox* box = asClipBox(GTK_WIDGET(container));
    if (box->child != child) return;
    // Read before unparenting, which drops the container's reference and may be the last one
    // holding the child.
    const bool wasVisible = gtk_widget_get_visible(child);
    gtk_widget_unparent(child);
    box->child = nullptr;
    box->web = nullptr;
    if (wasVisible) gtk_widget_queue_resize(GTK_WIDGET(container));
}

void clipBoxForall(GtkContainer* container, gboolean, GtkCallback callback, gpointer data) {
    ClipBox* box = asClipBox(GTK_WIDGET(container));
    if (box->child) callback(box->child, data);
}

void clip_box_class_init(ClipBoxClass* klass) {
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
    widget->get_preferred_width = clipBoxPreferredSize;
    widget->get_preferred_height = clipBoxPreferredSize;
    widget->size_allocate = clipBoxAllocate;
    widget->draw = clipBoxDraw;
    GtkContainerClass* container = GTK_CONTAINER_CLASS(klass);
    container->add = clipBoxAdd;
    container->remove = clipBoxRemove;
    container->forall = clipBoxForall;
    gtk_widget_class_set_css_name(widget, "velmora-clip");
}

// The deepest visible widget under (x, y), given relative to `widget`.
GtkWidget* deepestAt(GtkWidget* widget, int x, int y) {
    if (!GTK_IS_CONTAINER(widget)) return widget;
    struct Search {
        GtkWidget* parent;
        int x, y;
        GtkWidget* found = nullptr;
    } search{widget, x, y};
    // Forall also visits internal children. Each match overwrites the one before, so the last
    // visited wins where siblings overlap.
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
            auto* s = static_cast<Search*>(data);
            if (!gtk_widget_is_drawable(child)) return;
            int cx = 0, cy = 0;
            // Fails when the two widgets are not realized or share no ancestor; such a child
            // cannot be hit.
            if (!gtk_widget_translate_coordinates(s->parent, child, s->x, s->y, &cx, &cy)) return;
            GtkAllocation a;
            gtk_widget_get_allocation(child, &a);
            if (cx >= 0 && cy >= 0 && cx < a.width && cy < a.height) s->found = deepestAt(child, cx, cy);
        },
        &search);
    return search.found ? search.found : widget;
}

}  // namespace

WebClippingContainer::WebClippingContainer()
    : widget_(GTK_WIDGET(g_object_new(clip_box_get_type(), nullptr))) {
    // A new widget's reference is floating; sinking it makes it ours, to be released in the
    // destructor.
    g_object_ref_sink(widget_);
    gtk_widget_show(widget_);
}

WebClippingContainer::~WebClippingContainer() {
    // The web view outlives us: hand it back before destroying (which would
    // destroy the children too).
    if (GtkWidget* child = asClipBox(widget_)->child) gtk_container_remove(GTK_CONTAINER(widget_), child);
    gtk_widget_destroy(widget_);
    g_object_unref(widget_);
}

void WebClippingContainer::setWebView(WebView& web) {
    ClipBox* box = asClipBox(widget_);
    GtkWidget* child = static_cast<WebKitView&>(web).widget();
    if (box->child && box->child != child) gtk_container_remove(GTK_CONTAINER(widget_), box->child);
    // A GTK widget can have only one parent, so the view must leave its present container before
    // it is added here.
    if (GtkWidget* parent = gtk_widget_get_parent(child); parent && parent != widget_) {
        gtk_container_remove(GTK_CONTAINER(parent), child);
    }
    if (!box->child) gtk_container_add(GTK_CONTAINER(widget_), child);
    // Set after the removal above, which clears this pointer.
    box->web = &web;
    gtk_widget_queue_resize(widget_);
}

void WebClippingContainer::setCornerRadius(double radius) {
    if (radius == radius_) return;
    radius_ = radius;
    asClipBox(widget_)->radius = radius;
    gtk_widget_queue_draw(widget_);
}

// The frame is in the toplevel's coordinates with a bottom-left origin: in a window 800 high, a
// box at y 100 with height 600 has its bottom at 800 - 700 = 100. It is empty until the widget is
// realized.
Rect WebClippingContainer::frame() const {
    GtkAllocation a;
    gtk_widget_get_allocation(widget_, &a);
    if (!gtk_widget_get_realized(widget_)) return {};
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget_);
    int x = a.x, y = a.y;
    if (toplevel != widget_) gtk_widget_translate_coordinates(widget_, toplevel, 0, 0, &x, &y);
    const int windowHeight = toplevel != widget_ ? gtk_widget_get_allocated_height(toplevel) : a.height;
    return {static_cast<double>(x), static_cast<double>(windowHeight - (y + a.height)),
            static_cast<double>(a.width), static_cast<double>(a.height)};
}

std::optional<ViewHit> WebClippingContainer::hitTest(Point point) const {
    if (!gtk_widget_is_drawable(widget_)) return std::nullopt;
    const int width = gtk_widget_get_allocated_width(widget_);
    const int height = gtk_widget_get_allocated_height(widget_);
    const int x = static_cast<int>(std::floor(point.x));
    // The pixel row that holds y, counted from the top: a point on the bottom
    // edge of a widget is inside it, one on its top edge is not.
    const int y = height - 1 - static_cast<int>(std::floor(point.y));
    // With height 100, a y of 0 falls in row 99, while a y of 100 gives row -1 and misses.
    if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
    GtkWidget* hit = deepestAt(widget_, x, y);
    ClipBox* box = asClipBox(widget_);
    ViewHit result;
    result.typeName = G_OBJECT_TYPE_NAME(hit);
    // A widget does not count as its own ancestor, so a hit on the web view itself needs the
    // separate comparison.
    result.inWebView = box->child && (hit == box->child || gtk_widget_is_ancestor(hit, box->child));
    return result;
}

}  // namespace velmora::platform
