#pragma once

#include <memory>
#include <string>

#include "Velmora/platform/followed_source.h"

namespace velmora::platform {

// The followed source as an object on the session bus, beside the name the
// application already owns there: `objectPath` with `interfaceName`, whose
// read-only string properties "Followed" and "Setting" are what was last
// published, PropertiesChanged telling each change. Registered on the
// process's shared session connection (the one the application's name is
// owned by) from the main thread, whose main context answers the calls; no
// bus, no object, and publishing still does no harm.
class GdbusFollowedSource final : public FollowedSource {
public:
    GdbusFollowedSource(std::string objectPath, std::string interfaceName);
    ~GdbusFollowedSource() override;

    GdbusFollowedSource(const GdbusFollowedSource&) = delete;
    GdbusFollowedSource& operator=(const GdbusFollowedSource&) = delete;

    // Whether the object is on the bus.
    bool exported() const;
    void publish(const std::string& followed, const std::string& setting) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform
