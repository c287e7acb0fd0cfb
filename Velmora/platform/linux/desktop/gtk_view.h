#pragma once

#include "Velmora/platform/view.h"

typedef struct _GtkWidget GtkWidget;

namespace velmora::platform {

// A view that GTK can show: what the desktop's windows on GTK take as their
// content. The view holds a reference of its own to its widget for as long
// as it lives, so that a window can give the widget up without destroying
// it; the window sizes the widget to fill it.
class GtkView : public View {
public:
    virtual GtkWidget* widget() = 0;
};

}  // namespace velmora::platform
