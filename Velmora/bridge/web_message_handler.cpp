/*
 * Takes a page message through the origin check, records it, and then maps its action name to a
 * call on the target. Input diagnostics end at the recording step. A cover request goes further:
 * it is checked against the current presentation, then runs as a coroutine that publishes when it
 * finishes, with the busy flag barring a second one meanwhile. Work that resumes later checks the
 * life token before it touches the handler.
 */
#include "Velmora/bridge/web_message_handler.h"

#include <cmath>

#include "Velmora/bridge/page_address.h"
#include "Velmora/bridge/state_packets.h"

namespace velmora {

using platform::Packet;

namespace {

// Accepts a null object, so lookups can be chained without a test between them. The result points
// into the packet and lasts no longer than it.
const Packet* member(const Packet* object, const char* key) {
    if (!object || !object->is_object()) return nullptr;
    auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

}  // namespace

WebMessageHandler::WebMessageHandler(WebMessageTarget& target, platform::MainThread& main,
                                     platform::Clock& clock, RunModes modes)
    : target_(target), main_(main), clock_(clock), modes_(modes) {}

// The check that "action" is a string is what allows receive to read it without testing again.
bool WebMessageHandler::accepts(const platform::ScriptMessage& message) const {
    if (!message.frameInfo.isMainFrame) return false;
    if (!isPageAddress(message.frameInfo.url, target_.pagePort())) return false;
    const Packet* action = member(&message.body, "action");
    return action && action->is_string();
}

void WebMessageHandler::receive(const platform::ScriptMessage& message) {
    // Once the quit has begun nothing the page asks for may start new work.
    if (target_.isQuitting() || !accepts(message)) return;
    const auto& action = message.body.find("action")->get_ref<const std::string&>();
    const Packet* value = member(&message.body, "value");

    // Any other action string counts as a user action, even one that dispatch matches to nothing.
    if (action != "ready" && action != "visualStats" && action != "inputDiagnostics") {
        lastUserAction_ = action;
        userActionCount_ += 1;
    }
    if (action == "inputDiagnostics") {
        // A value that is not an object is recorded as an empty one, so the message still takes a
        // place in the history.
        lastWebInput_ = value && value->is_object() ? *value : Packet::object();
        webInputHistory_.push_back(lastWebInput_);
        while (webInputHistory_.size() > kInputHistoryLimit) webInputHistory_.pop_front();
        return;
    }
    dispatch(action, value);
}

// Oldest first, since receive appends at the back and drops from the front.
Packet WebMessageHandler::webInputHistory() const {
    Packet history = Packet::array();
    for (const auto& record : webInputHistory_) history.push_back(record);
    return history;
}

void WebMessageHandler::dispatch(const std::string& action, const Packet* value) {
    if (action == "ready") {
        ready();
    } else if (action == "expand") {
        target_.setExpanded(true);
    } else if (action == "collapse") {
        target_.setExpanded(false);
    } else if (action == "hide") {
        target_.hidePanel();
    } else if (action == "settings") {
        target_.setExpanded(false);
        target_.openSettings();
    } else if (action == "connectMusic") {
        target_.connectMusic();
    } else if (action == "accessibilitySettings") {
        target_.setExpanded(false);
        target_.openMusicPermissions();
    } else if (action == "audioSettings") {
        target_.setExpanded(false);
        target_.openAudioPermissions();
    } else if (action == "openMusic") {
        target_.connectMusic();
    } else if (action == "artwork") {
        artwork(value);
    } else if (action == "music") {
        if (value && value->is_string()) target_.performMusic(value->get<std::string>());
    } else if (action == "start") {
        target_.startCapture();
    } else if (action == "stop") {
        target_.stopCapture();
    } else if (action == "visualPause") {
        target_.toggleVisualPause();
    } else if (action == "preference") {
        preference(value);
    } else if (action == "visualStats") {
        visualStats(value);
    }
}

// Can run more than once, for instance when the page loads again. pageReady is called each time,
// but validationStarted_ lets a run mode begin only once. If several modes are set, the first in
// the order of these branches wins.
void WebMessageHandler::ready() {
    target_.pageReady();
    if (!modes_.selfTest && modes_.snapshotUI) target_.snapshotUI();
    if (validationStarted_) return;
    std::weak_ptr<int> life = life_;
    if (modes_.selfTest) {
        validationStarted_ = true;
        // Posted work runs later, when the handler may be gone or a quit may have begun, so both
        // are checked again. The token comes first because `this` may not be used without it.
        main_.post([life, this] {
            if (life.lock() && !target_.isQuitting()) target_.runValidation();
        });
    } else if (modes_.liveCheck) {
        validationStarted_ = true;
        main_.post([life, this] {
            if (life.lock() && !target_.isQuitting()) target_.runLiveCheck();
        });
    } else if (modes_.requestMusicAccess) {
        validationStarted_ = true;
        target_.setExpanded(true);
        target_.connectMusic();
    } else if (modes_.requestAudioAccess) {
        validationStarted_ = true;
        target_.setExpanded(true);
        target_.startCapture();
    }
}

// Starts a cover capture only if the request still fits what is on screen now. The index is a
// position in the current image list, so revision and track key must both match before it is used.
// Requests that fail a check are dropped without an answer.
void WebMessageHandler::artwork(const Packet* value) {
    const Packet* index = member(value, "index");
    const Packet* key = member(value, "key");
    const Packet* revision = member(value, "revision");
    if (!index || !index->is_number_integer() || !key || !key->is_string() || !revision ||
        !revision->is_number_integer()) {
        return;
    }
    const Packet& presentation = target_.presentationValue();
    const Packet* current = member(&presentation, "revision");
    if (!current || !current->is_number_integer() ||
        current->get<std::int64_t>() != revision->get<std::int64_t>()) {
        return;
    }
    const std::string requested = key->get<std::string>();
    const Packet* metadata = presentationMetadata(presentation);
    const Packet* trackKey = member(metadata, "trackKey");
    if (!trackKey || trackKey->get<std::string>() != requested) return;
    const auto images = target_.presentationImages();
    const std::int64_t at = index->get<std::int64_t>();
    // Compared as a signed number, so a negative index is refused before the cast to size_t below.
    if (at < 0 || at >= static_cast<std::int64_t>(images.size())) return;
    if (coverBusy_) return;
    const Packet* state = member(&presentation, "state");
    if (!state || !state->is_string() || state->get<std::string>() != "ready") return;
    const double now = clock_.uptime();
    // More than four seconds must have passed: after a request at 100.0, one at 104.0 is refused
    // and one at 104.1 passes. The time is noted when a capture starts, so a failed capture also
    // uses up the interval.
    if (!(now - lastCoverRequest_ > kArtworkInterval)) return;

    // All of this is set before the task starts. Clearing the URI keeps the old cover from being
    // published under the new track key.
    coverBusy_ = true;
    lastCoverRequest_ = now;
    coverURI_.clear();
    coverTrackKey_ = requested;
    platform::spawn(main_, captureArtwork(images[static_cast<std::size_t>(at)], requested));
}

// The parameters are values because the coroutine can outlive the caller's locals.
platform::Task<> WebMessageHandler::captureArtwork(platform::Rect rect, std::string key) {
    std::weak_ptr<int> life = life_;
    auto result = co_await target_.captureCover(rect);
    if (!life.lock()) co_return;
    const Packet* trackKey = member(presentationMetadata(target_.presentationValue()), "trackKey");
    // The track may have changed during the capture. In that case the picture is discarded and the
    // URI stays empty, as it does when the capture fails; the busy flag is cleared either way, or
    // no later request would pass.
    if (trackKey && trackKey->get<std::string>() == key) coverURI_ = result.value_or("");
    coverBusy_ = false;
    target_.publishNow();
}

// Nothing is announced and the motion override is left alone unless the store accepted the value.
void WebMessageHandler::preference(const Packet* value) {
    const Packet* key = member(value, "key");
    const Packet* newValue = member(value, "value");
    if (!key || !key->is_string() || !newValue) return;
    const std::string name = key->get<std::string>();
    if (!target_.setPreference(name, *newValue)) return;
    if (name == "visualPaused") {
        // A number counts as paused when it is not zero; a value that is neither boolean nor
        // number counts as not paused.
        const bool paused = newValue->is_boolean()  ? newValue->get<bool>()
                            : newValue->is_number() ? newValue->get<double>() != 0
                                                    : false;
        // Resuming while reduce-motion is on sets the override, and with it effectivePause(false,
        // true, true) gives false. Pausing, or having reduce-motion off, clears it.
        target_.setMotionOverride(target_.reduceMotion() && !paused);
    }
    target_.preferenceApplied();
}

// The page's figures replace the earlier ones completely. "nativeTime" is compared with this
// clock's uptime in seconds: a value of 12.50 received at 12.52 gives a round trip of about 20 ms.
void WebMessageHandler::visualStats(const Packet* value) {
    visual_ = value && value->is_object() ? *value : Packet::object();
    auto nativeTime = visual_.find("nativeTime");
    if (nativeTime == visual_.end() || !nativeTime->is_number()) return;
    const double roundTrip = (clock_.uptime() - nativeTime->get<double>()) * 1000.0;
    // A page may echo any number; only a finite figure is worth keeping, and
    // a non-finite one would make the status record unserialisable.
    if (std::isfinite(roundTrip)) visual_["bridgeRoundTripMs"] = roundTrip;
}

}  // namespace velmora
