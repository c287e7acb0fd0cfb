#pragma once

#include <memory>

#include "Velmora/platform/settings_toolkit.h"

// Forward declarations keep GTK out of the includers of this header.
typedef struct _GtkWidget GtkWidget;

namespace velmora::platform {

// The settings window on GTK 3. The process takes Adwaita's dark variant
// (pop-up menus are windows of their own, so only a process-wide style
// reaches them); the window's tinted surface, inks and accent, those of the
// expanded panel, are CSS scoped to the window's own style class. GTK must be initialised and the calls made
// on its thread.
class GtkSettingsToolkit final : public SettingsToolkit {
public:
    GtkSettingsToolkit();

    std::unique_ptr<SettingsWindow> makeWindow(SettingsWindowSpec spec) override;
    std::shared_ptr<ScrollView> makeScrollView() override;
    std::shared_ptr<Stack> makeStack(StackSpec spec) override;
    std::shared_ptr<Label> makeLabel(std::string text, LabelStyle style) override;
    std::shared_ptr<PopUp> makePopUp(std::int64_t tag) override;
    std::shared_ptr<Slider> makeSlider(SliderSpec spec) override;
    std::shared_ptr<CheckBox> makeCheckBox(std::string title, std::int64_t tag,
                                           CheckBoxPainter painter) override;
    std::shared_ptr<Button> makeButton(std::string title) override;

    // The style class of the settings window.
    static constexpr const char* kStyleClass = "velmora-settings";
};

// The GTK widget behind a control or window made by GtkSettingsToolkit, for
// tests that drive them with real input; nullptr for anything else.
GtkWidget* gtkWidget(const SettingsView& view);
GtkWidget* gtkWidget(const SettingsWindow& window);

}  // namespace velmora::platform
