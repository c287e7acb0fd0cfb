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

    std::optional<DefaultsValue> objectForKey(const std::string& key) override {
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
    DefaultsStatus status() const override { return state; }

    // What status() answers; tests set it to stand for a failing disk.
    DefaultsStatus state;
    int flushes = 0;
};

}  // namespace velmora::platform
