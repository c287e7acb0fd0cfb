#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/platform/clock.h"
#include "Velmora/platform/executor.h"
#include "Velmora/platform/geometry.h"
#include "Velmora/platform/task.h"

namespace velmora::presentation {

// What is presented now, as a request for its artwork is judged: the
// revision the page must have seen, whether the inspection reached the
// track, and the track's key (none when it was not read).
struct PresentedTrack {
    long long revision = 0;
    bool ready = false;
    std::optional<std::string> trackKey;
};

// The artwork the packet carries: the data address read for `trackKey`
// (empty while none or while reading), and whether a read is under way.
struct CoverState {
    std::string uri;
    std::string trackKey;
    bool busy = false;
};

// Where the artwork of what is presented comes from: the music session,
// which knows whether Music or a media player is presented.
class ArtworkSource {
public:
    virtual ~ArtworkSource() = default;
    virtual PresentedTrack presentedTrack() const = 0;
    virtual std::vector<platform::Rect> presentationImages() const = 0;
    virtual platform::Task<std::optional<std::string>> captureCover(platform::Rect rect) = 0;
};

// The page's artwork request: taken only for the revision and track the page
// sees now, a candidate that exists, a presentation that is ready, nothing
// under way and one at most every `kInterval` seconds; a result for a track
// that changed meanwhile is dropped. Main thread only.
class ArtworkRequests {
public:
    static constexpr double kInterval = 4.0;

    // The services and the source outlive the requests.
    ArtworkRequests(platform::MainThread& main, platform::Clock& clock, ArtworkSource& source);
    ArtworkRequests(const ArtworkRequests&) = delete;
    ArtworkRequests& operator=(const ArtworkRequests&) = delete;

    // The page asks for candidate `index` of the presentation `revision`
    // showing the track `key`.
    void request(std::int64_t index, const std::string& key, std::int64_t revision);

    const CoverState& cover() const { return cover_; }
    double lastRequest() const { return lastRequest_; }
    // Invoked once a read has ended, whatever it found.
    std::function<void()> onChange;

private:
    platform::Task<> capture(platform::Rect rect, std::string key);

    platform::MainThread& main_;
    platform::Clock& clock_;
    ArtworkSource& source_;
    CoverState cover_;
    double lastRequest_ = 0;
    // A read ending after the requests are gone finds this expired.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace velmora::presentation
