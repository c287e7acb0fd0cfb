/*
 * Admits an artwork request through a series of checks, then spawns a coroutine that captures the
 * cover and fills cover_. The busy flag is set before the spawn and cleared after the result is
 * handled, which turns away requests in between.
 */
#include "Velmora/presentation/artwork_requests.h"

namespace velmora::presentation {

ArtworkRequests::ArtworkRequests(platform::MainThread& main, platform::Clock& clock, ArtworkSource& source)
    : main_(main), clock_(clock), source_(source) {}

void ArtworkRequests::request(std::int64_t index, const std::string& key, std::int64_t revision) {
    const PresentedTrack presented = source_.presentedTrack();
    if (presented.revision != revision) return;
    if (!presented.trackKey || *presented.trackKey != key) return;
    const auto images = source_.presentationImages();
    if (index < 0 || index >= static_cast<std::int64_t>(images.size())) return;
    if (cover_.busy || !presented.ready) return;
    const double now = clock_.uptime();
    // Strictly greater, so a request exactly 4.0 seconds after the last is refused.
    if (!(now - lastRequest_ > kInterval)) return;

    cover_.busy = true;
    lastRequest_ = now;
    cover_.uri.clear();
    cover_.trackKey = key;
    platform::spawn(main_, capture(images[static_cast<std::size_t>(index)], key));
}

platform::Task<> ArtworkRequests::capture(platform::Rect rect, std::string key) {
    // Taken before the wait; afterwards no member may be touched until lock() shows the object
    // still exists.
    std::weak_ptr<int> life = life_;
    auto result = co_await source_.captureCover(rect);
    if (!life.lock()) co_return;
    const auto trackKey = source_.presentedTrack().trackKey;
    if (trackKey && *trackKey == key) cover_.uri = result.value_or("");
    cover_.busy = false;
    if (onChange) onChange();
}

}  // namespace velmora::presentation
