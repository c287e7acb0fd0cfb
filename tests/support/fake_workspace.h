#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Velmora/platform/workspace.h"

namespace velmora::platform {

// A workspace whose running applications the test sets.
class FakeWorkspace : public Workspace {
public:
    void setRunning(const std::string& bundleIdentifier, std::vector<int> pids) {
        std::lock_guard lock(mutex_);
        if (pids.empty()) {
            running_.erase(bundleIdentifier);
        } else {
            running_[bundleIdentifier] = std::move(pids);
        }
    }

    std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) const override {
        std::lock_guard lock(mutex_);
        std::vector<RunningApplication> result;
        if (auto it = running_.find(std::string(bundleIdentifier)); it != running_.end()) {
            for (int pid : it->second) result.push_back({it->first, pid});
        }
        return result;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<int>> running_;
};

}  // namespace velmora::platform
