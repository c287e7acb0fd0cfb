/*
 * Records launches and opened URLs, and reports running applications from a map that the test
 * fills. A launch waits in a first-in, first-out list; completeLaunch takes the oldest, updates
 * the running map on success and then calls its completion. The mutex covers the running map
 * alone, so that map can be set and read from several threads, while the other members have no
 * lock.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Velmora/platform/workspace.h"

namespace velmora::platform {

// A workspace whose running applications, launches and display options the
// test sets. A launch is held until the test finishes it with
// `completeLaunch` (or, with `launchesSucceedAtOnce`, succeeds at once).
class FakeWorkspace : public Workspace {
public:
    void setRunning(const std::string& bundleIdentifier, std::vector<int> pids) {
        std::lock_guard lock(mutex_);
        // The new pids replace the old list, and an empty list removes the application altogether.
        if (pids.empty()) {
            running_.erase(bundleIdentifier);
        } else {
            running_[bundleIdentifier] = std::move(pids);
        }
    }

    std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) const override {
        std::lock_guard lock(mutex_);
        std::vector<RunningApplication> result;
        // The map is keyed by std::string with the default comparison, so the view has to be
        // converted for the lookup.
        if (auto it = running_.find(std::string(bundleIdentifier)); it != running_.end()) {
            for (int pid : it->second) result.push_back({it->first, pid});
        }
        return result;
    }

    void launchApplication(std::string_view bundleIdentifier, bool activates,
                           std::function<void(LaunchResult)> completion) override {
        launches.push_back({std::string(bundleIdentifier), activates});
        pendingLaunches_.push_back({std::string(bundleIdentifier), std::move(completion)});
        // With no other launch waiting, the completion runs here, before launchApplication
        // returns.
        if (launchesSucceedAtOnce) completeLaunch(launchedPid);
    }
    // Finishes the oldest pending launch: with a pid it runs (and is listed
    // as running from then on); with an error it failed.
    void completeLaunch(int pid, const std::string& error = "") {
        if (pendingLaunches_.empty()) return;
        // The launch leaves the list before its completion runs, so a completion that launches
        // again or finishes another launch finds the list consistent.
        auto [identifier, completion] = std::move(pendingLaunches_.front());
        pendingLaunches_.erase(pendingLaunches_.begin());
        LaunchResult result;
        if (error.empty()) {
            // setRunning locks the mutex itself and the mutex is not recursive, so it must not be
            // held here. Earlier pids are replaced: an application running as 10 and 11 is listed
            // only as 4242 after completeLaunch(4242). A failed launch leaves the map as it was.
            setRunning(identifier, {pid});
            result.application = RunningApplication{identifier, pid};
        } else {
            result.error = error;
        }
        if (completion) completion(std::move(result));
    }
    std::size_t pendingLaunchCount() const { return pendingLaunches_.size(); }

    bool openURL(std::string_view url) override {
        // The URL is recorded even when `openSucceeds` makes the call report failure.
        openedURLs.emplace_back(url);
        return openSucceeds;
    }

    AccessibilityDisplayOptions accessibilityDisplayOptions() const override { return options_; }
    Subscription observeAccessibilityDisplayOptions(std::function<void()> changed) override {
        return observers_.add(std::move(changed));
    }
    void setAccessibilityDisplayOptions(const AccessibilityDisplayOptions& options) {
        options_ = options;
        observers_.notify();
    }

    struct Launch {
        std::string bundleIdentifier;
        bool activates = false;
    };
    std::vector<Launch> launches;
    std::vector<std::string> openedURLs;
    bool openSucceeds = true;
    bool launchesSucceedAtOnce = false;
    int launchedPid = 4242;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<int>> running_;
    std::vector<std::pair<std::string, std::function<void(LaunchResult)>>> pendingLaunches_;
    AccessibilityDisplayOptions options_;
    ObserverList<> observers_;
};

}  // namespace velmora::platform
