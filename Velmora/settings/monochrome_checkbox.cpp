#include "Velmora/settings/monochrome_checkbox.h"

namespace velmora {

using platform::CheckBoxDrawing;
using platform::Point;
using platform::Rect;
using platform::Shade;

CheckBoxDrawing MonochromeCheckbox::drawing(const platform::CheckBoxLook& look) {
    CheckBoxDrawing d;
    d.box = Rect(1, (look.bounds.height - kBoxSide) / 2, kBoxSide, kBoxSide);
    d.cornerRadius = 3;
    d.boxFill = Shade{0, 1};
    d.boxStroke = Shade{0.65, look.enabled ? 1.0 : 0.4};
    d.boxLineWidth = 1;
    if (look.on) {
        // y grows downwards here: the short stroke falls from the left middle
        // to the low point, the long one rises to the upper right.
        d.tick = {Point{d.box.minX() + 3, d.box.midY()}, Point{d.box.minX() + 6, d.box.maxY() - 3},
                  Point{d.box.maxX() - 2, d.box.minY() + 3}};
    }
    d.tickShade = Shade{1, 1};
    d.tickLineWidth = 1.7;
    d.titleX = kTitleX;
    // A disabled title is dimmed white, as the desktop's disabled text is on
    // a dark background.
    d.titleShade = look.enabled ? Shade{1, 1} : Shade{1, 0.35};
    d.titleFontSize = 13;
    if (look.focused) {
        d.focusRing = Rect(0.5, 0.5, look.bounds.width - 1, look.bounds.height - 1);
        d.focusRingRadius = 4;
        d.focusRingShade = Shade{1, 1};
    }
    return d;
}

std::shared_ptr<platform::CheckBox> MonochromeCheckbox::make(platform::SettingsToolkit& toolkit,
                                                             std::string title, std::int64_t tag) {
    return toolkit.makeCheckBox(std::move(title), tag, &MonochromeCheckbox::drawing);
}

}  // namespace velmora
