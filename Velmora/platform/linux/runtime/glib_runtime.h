#pragma once

#include <memory>
#include <string>

#include "Velmora/platform/executor.h"
#include "Velmora/platform/linux/runtime/glib_main_thread.h"

namespace velmora::platform {

// The production runtime: the main thread on the GLib main context, the
// system clocks and one worker thread per serial queue.
class LinuxRuntime final : public Runtime {
public:
    explicit LinuxRuntime(GMainContext* context = nullptr);

    MainThread& mainThread() override { return mainThread_; }
    Clock& clock() override;
    std::shared_ptr<SerialQueue> makeQueue(std::string label, QualityOfService qos) override;

    GLibMainThread& glibMainThread() { return mainThread_; }
    // Shorthands for tools and tests.
    void run() { mainThread_.run(); }
    void quit() { mainThread_.quit(); }

private:
    GLibMainThread mainThread_;
};

}  // namespace velmora::platform
