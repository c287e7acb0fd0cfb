#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::platform {

// The answer to a request to terminate.
enum class TerminateReply {
    terminateNow,
    terminateCancel,
    // The delegate replies later with `replyToApplicationShouldTerminate`.
    terminateLater,
};

// What the application tells its delegate, on the main thread. The defaults
// are those of an application that has nothing to say.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;

    // Once, when the event loop has started.
    virtual void applicationDidFinishLaunching() {}
    // Each time the application becomes the active one (one of its windows
    // takes the focus while none had it).
    virtual void applicationDidBecomeActive() {}
    // Another launch of the application reached this one. The answer says
    // whether the delegate handled it.
    virtual bool applicationShouldHandleReopen() { return true; }
    // The last window of the application was closed.
    virtual bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
    // A quit was asked for: from the application's own menu (`terminate`),
    // from the desktop, or by SIGTERM or SIGINT.
    virtual TerminateReply applicationShouldTerminate() { return TerminateReply::terminateNow; }
    // The event loop is about to end; nothing after this reaches the delegate.
    virtual void applicationWillTerminate() {}
};

// The application object: one per process, started by `run`. Main thread only.
// The application is an accessory one: none of its windows appears in a
// taskbar or pager, and a second launch only reaches the running instance.
class Application {
public:
    virtual ~Application() = default;

    // Held weakly: once the delegate is gone, nothing is reported.
    virtual void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) = 0;

    // Runs the event loop until the application terminates; the answer is the
    // process's exit status. In a second launch it hands over to the running
    // instance (as a reopen) and returns at once.
    virtual int run() = 0;

    // Asks to terminate: the delegate's `applicationShouldTerminate` decides.
    // While a deferred answer is pending, further requests are ignored.
    virtual void terminate() = 0;
    // The deferred answer: true terminates (after `applicationWillTerminate`),
    // false goes on running.
    virtual void replyToApplicationShouldTerminate(bool shouldTerminate) = 0;

    // Brings the application's front window forward with the keyboard focus,
    // whichever application had it.
    virtual void activateIgnoringOtherApps() = 0;
    // True while one of the application's windows has the keyboard focus.
    virtual bool isActive() const = 0;
    // The window number of the window that has the keyboard focus, -1 when
    // none of ours has it.
    virtual std::int64_t keyWindowNumber() const = 0;

    // The operating system's name and version, for reports.
    virtual std::string operatingSystemVersionString() const = 0;
    // The folder holding the page's files ("Web") and the application's other
    // resources, found from where the executable lies.
    virtual std::filesystem::path resourceFolder() const = 0;
    // The folder holding the web view's process extension.
    virtual std::filesystem::path webExtensionsFolder() const = 0;

    // Writes one line to the process's log (standard error).
    virtual void log(std::string_view line) = 0;
};

}  // namespace velmora::platform
