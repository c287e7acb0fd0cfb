#pragma once

#include <map>
#include <string>

#include "Velmora/platform/defaults.h"

namespace velmora::platform {

// User defaults held in memory only, with the same acceptance rules as the
// persistent store. Tests put values in directly (also ones the application
// would refuse to write, to stand for another writer) and look at `values`.
class MemoryDefaults final : public UserDefaults {
public:
    std::map<std::string, DefaultsValue> values;
    int writes = 0;
    int removals = 0;
    // Every typed read passes through objectForKey.
    int reads = 0;
    mutable int statusReads = 0;

    std::optional<DefaultsValue> objectForKey(const std::string& key) override {
        ++reads;
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }

    bool setObject(DefaultsValue value, const std::string& key) override {
        if (!isStorable(value)) return false;
        values.insert_or_assign(key, std::move(value));
        ++writes;
        return true;
    }

    void removeObjectForKey(const std::string& key) override {
        values.erase(key);
        ++removals;
    }

    bool flush() override {
        ++flushes;
        return state.persisted;
    }
    DefaultsStatus status() const override {
        ++statusReads;
        return state;
    }
    // Tests change `values` and `state` directly, standing for another
    // writer: any difference from what was counted last is a change.
    std::uint64_t changeCount() override {
        if (values != counted_ || state != countedState_) {
            counted_ = values;
            countedState_ = state;
            ++changes_;
        }
        return changes_;
    }

    // What status() answers; tests set it to stand for a failing disk.
    DefaultsStatus state;
    int flushes = 0;

private:
    std::map<std::string, DefaultsValue> counted_;
    DefaultsStatus countedState_;
    std::uint64_t changes_ = 1;
};

}  // namespace velmora::platform
