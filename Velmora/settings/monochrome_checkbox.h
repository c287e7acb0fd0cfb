#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Velmora/platform/settings_toolkit.h"

namespace velmora {

// The settings window's check box: a black box with a grey rim, a white tick
// and a white title, legible on the black window where the desktop theme's
// own check box is not. Only the drawing differs from a plain check box; the
// toolkit draws exactly what `drawing` describes and nothing of its own.
class MonochromeCheckbox {
public:
    static constexpr double kBoxSide = 14;
    static constexpr double kTitleX = 22;

    static platform::CheckBoxDrawing drawing(const platform::CheckBoxLook& look);

    static std::shared_ptr<platform::CheckBox> make(platform::SettingsToolkit& toolkit, std::string title,
                                                    std::int64_t tag);
};

}  // namespace velmora
