/*
 * Plays the desktop's side of an application's life in memory. Events reach the delegate through a
 * weak reference that is locked for the call, so a delegate that has gone is skipped. Quitting is
 * a small state machine over `pending`, `terminated` and `lastReply`: terminate() asks the
 * delegate, and a terminateLater answer waits for replyToApplicationShouldTerminate(). The other
 * public fields are counts to inspect or answers to set beforehand.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Velmora/platform/application.h"

namespace velmora::platform {

// An application whose life the test drives: `launch`, `reopen`,
// `becomeActive` and `requestTermination` call the delegate as the desktop
// would, and the answers are recorded.
class FakeApplication final : public Application {
public:
    void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) override {
        delegate_ = std::move(delegate);
    }

    // Launching is the test's business: `run` only counts.
    int run() override {
        ++runs;
        return 0;
    }

    void terminate() override {
        ++terminateRequests;
        // The request is counted even when ignored: while an answer is pending, or after the end,
        // the delegate is not asked again.
        if (pending || terminated) return;
        auto delegate = delegate_.lock();
        // With no delegate alive there is nobody to object, so the application ends at once.
        lastReply = delegate ? delegate->applicationShouldTerminate() : TerminateReply::terminateNow;
        if (lastReply == TerminateReply::terminateNow) finish();
        if (lastReply == TerminateReply::terminateLater) pending = true;
    }
    void replyToApplicationShouldTerminate(bool shouldTerminate) override {
        if (!pending) return;
        // Cleared on a refusal too, so a later terminate() asks the delegate afresh.
        pending = false;
        if (shouldTerminate) finish();
    }

    // Sets `active` without telling the delegate; becomeActive() is the call that does both.
    void activateIgnoringOtherApps() override {
        ++activations;
        active = true;
    }
    bool isActive() const override { return active; }
    std::int64_t keyWindowNumber() const override { return keyWindow; }
    std::string operatingSystemVersionString() const override { return osVersion; }
    std::filesystem::path resourceFolder() const override { return resources; }
    std::filesystem::path webExtensionsFolder() const override { return webExtensions; }
    void log(std::string_view line) override { logLines.emplace_back(line); }

    void launch() {
        if (auto d = delegate_.lock()) d->applicationDidFinishLaunching();
    }
    bool reopen() {
        auto d = delegate_.lock();
        return d && d->applicationShouldHandleReopen();
    }
    void becomeActive() {
        active = true;
        if (auto d = delegate_.lock()) d->applicationDidBecomeActive();
    }
    // The last window closed: terminates when the delegate says so.
    void closeLastWindow() {
        auto d = delegate_.lock();
        if (d && d->applicationShouldTerminateAfterLastWindowClosed()) terminate();
    }
    void requestTermination() { terminate(); }

    int runs = 0;
    int terminateRequests = 0;
    int activations = 0;
    bool pending = false;
    bool terminated = false;
    TerminateReply lastReply = TerminateReply::terminateCancel;
    bool active = false;
    std::int64_t keyWindow = -1;
    std::string osVersion = "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0)";
    std::filesystem::path resources = "/usr/share/velmora";
    std::filesystem::path webExtensions = "/usr/lib/velmora";
    std::vector<std::string> logLines;

private:
    void finish() {
        // Set before the delegate is told, so a terminate() made from applicationWillTerminate()
        // is only counted.
        terminated = true;
        if (auto d = delegate_.lock()) d->applicationWillTerminate();
    }

    std::weak_ptr<ApplicationDelegate> delegate_;
};

}  // namespace velmora::platform
