#pragma once

namespace velmora::platform {

// Something that can be shown inside one of our windows: the web view, the
// settings window's controls. Each desktop implementation knows how to place
// its own views; the subsystems only hand them over.
class View {
public:
    virtual ~View() = default;
};

}  // namespace velmora::platform
