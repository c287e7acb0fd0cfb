#pragma once

#include <memory>
#include <string>

#include "Velmora/platform/application.h"
#include "Velmora/platform/linux/runtime/resource_layout.h"

typedef struct _GtkApplication GtkApplication;

namespace velmora::platform {

// The application on GTK 3: a GtkApplication registered on the session bus
// under `applicationId`, so that a second launch activates the running
// instance (which the delegate hears as a reopen) and ends.
//
// It holds itself while it has no windows (an accessory application lives in
// its status item and capsule), keeps every window it owns out of taskbars
// and pagers, and turns SIGTERM, SIGINT and SIGHUP into the same request as a quit
// from its menu.
class GtkDesktopApplication final : public Application {
public:
    // `ownProcess`: never hand over to a running instance nor take requests
    // from later ones (test and diagnostic runs).
    explicit GtkDesktopApplication(
        const std::string& applicationId,
        ResourceLayout layout = ResourceLayout::forExecutable(ResourceLayout::currentExecutable()),
        bool ownProcess = false);
    ~GtkDesktopApplication() override;

    GtkDesktopApplication(const GtkDesktopApplication&) = delete;
    GtkDesktopApplication& operator=(const GtkDesktopApplication&) = delete;

    void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) override;
    int run() override;
    void terminate() override;
    void replyToApplicationShouldTerminate(bool shouldTerminate) override;
    void activateIgnoringOtherApps() override;
    bool isActive() const override;
    std::int64_t keyWindowNumber() const override;
    std::string operatingSystemVersionString() const override;
    std::filesystem::path resourceFolder() const override;
    std::filesystem::path webExtensionsFolder() const override;
    void log(std::string_view line) override;

    GtkApplication* gtkApplication() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform
