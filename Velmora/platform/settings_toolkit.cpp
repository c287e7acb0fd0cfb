/*
 * Names the control kinds and resolves a pop-up's selection to a tag, but mostly walks the tree of
 * controls under a settings window. The walk flattens the tree into a list, and a lookup by kind
 * and tag searches a freshly built list, so it sees the controls as they are at that moment.
 */
#include "Velmora/platform/settings_toolkit.h"

namespace velmora::platform {

const char* toString(ControlKind kind) {
    switch (kind) {
        case ControlKind::label:
            return "label";
        case ControlKind::popUp:
            return "popUp";
        case ControlKind::slider:
            return "slider";
        case ControlKind::checkBox:
            return "checkBox";
        case ControlKind::button:
            return "button";
        case ControlKind::stack:
            return "stack";
        case ControlKind::scrollView:
            return "scrollView";
    }
    return "unknown";
}

// An index at or past the item count gives no tag, so item() is not asked for a row that does not
// exist.
std::optional<std::int64_t> PopUp::selectedTag() const {
    auto index = selectedIndex();
    if (!index || *index >= itemCount()) return std::nullopt;
    return item(*index).tag;
}

namespace {

// A parent goes in before its children: a stack of A and B yields stack, A, B. The casts rely on
// kind() matching the real class.
void collect(SettingsView& view, std::vector<SettingsView*>& out) {
    out.push_back(&view);
    if (view.kind() == ControlKind::stack) {
        for (const auto& child : static_cast<Stack&>(view).views()) {
            if (child) collect(*child, out);
        }
    } else if (view.kind() == ControlKind::scrollView) {
        if (auto document = static_cast<ScrollView&>(view).document()) collect(*document, out);
    }
}

}  // namespace

std::vector<SettingsView*> SettingsWindow::allViews() const {
    std::vector<SettingsView*> out;
    if (auto root = content()) collect(*root, out);
    return out;
}

SettingsView* SettingsWindow::findView(ControlKind kind, std::int64_t tag) const {
    for (auto* view : allViews()) {
        if (view->kind() == kind && view->tag() == tag) return view;
    }
    return nullptr;
}

// The kind has already matched when the cast runs, and a null result stays null.
Slider* SettingsWindow::findSlider(std::int64_t tag) const {
    return static_cast<Slider*>(findView(ControlKind::slider, tag));
}

}  // namespace velmora::platform
