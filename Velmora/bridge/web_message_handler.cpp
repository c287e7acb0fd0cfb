/*
 * Turns messages posted by the page into calls on the shell, the music session and the artwork
 * requests. receive() drops a message that accepts() refuses or that comes during the quit,
 * records the rest, and passes them to dispatch(), which picks one branch by the action's name.
 * The value beside an action can have any shape, so the handlers test types before reading fields.
 * What is recorded here stays readable through the getters, and "ready" starts a run mode at most
 * once per handler.
 */
#include "Velmora/bridge/web_message_handler.h"

#include <cmath>

#include "Velmora/bridge/page_address.h"

namespace velmora {

using platform::Packet;

namespace {

// Takes null and answers null for a missing key, so lookups need no test in between. The result
// points into the packet and holds only while that packet is unchanged.
const Packet* member(const Packet* object, const char* key) {
    if (!object || !object->is_object()) return nullptr;
    auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

}  // namespace

WebMessageHandler::WebMessageHandler(WebMessageTarget& shell, MusicMessageTarget& music,
                                     presentation::ArtworkRequests& artwork, platform::MainThread& main,
                                     platform::Clock& clock, RunModes modes)
    : target_(shell), music_(music), artwork_(artwork), main_(main), clock_(clock), modes_(modes) {}

// receive() relies on the last test here: it reads "action" as a string without checking again.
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

    // These three actions leave the user's record alone. A name dispatch() does not know still
    // counts: "foo" becomes the last user action, raises the count and then matches no branch.
    if (action != "ready" && action != "visualStats" && action != "inputDiagnostics") {
        lastUserAction_ = action;
        userActionCount_ += 1;
    }
    if (action == "inputDiagnostics") {
        // A value that is no object is kept as an empty one, so the message still takes its place
        // in the history. With a limit of 24, the 25th record pushes out the oldest.
        lastWebInput_ = value && value->is_object() ? *value : Packet::object();
        webInputHistory_.push_back(lastWebInput_);
        while (webInputHistory_.size() > kInputHistoryLimit) webInputHistory_.pop_front();
        return;
    }
    dispatch(action, value);
}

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
        music_.connectMusic();
    } else if (action == "accessibilitySettings") {
        target_.setExpanded(false);
        target_.openMusicPermissions();
    } else if (action == "audioSettings") {
        target_.setExpanded(false);
        target_.openAudioPermissions();
    } else if (action == "openMusic") {
        music_.connectMusic();
    } else if (action == "artwork") {
        artwork(value);
    } else if (action == "music") {
        // The command's name is passed on as it came; checking it is left to the music session.
        if (value && value->is_string()) music_.performMusic(value->get<std::string>());
    } else if (action == "start") {
        music_.startCapture();
    } else if (action == "stop") {
        music_.stopCapture();
    } else if (action == "visualPause") {
        target_.toggleVisualPause();
    } else if (action == "preference") {
        preference(value);
    } else if (action == "visualStats") {
        visualStats(value);
    }
}

// A reloaded page can send "ready" again: pageReady() and the snapshot then repeat, while the runs
// below do not. The modes are tried in order, so a self-test wins over a live check and also
// suppresses the snapshot.
void WebMessageHandler::ready() {
    target_.pageReady();
    if (!modes_.selfTest && modes_.snapshotUI) target_.snapshotUI();
    if (validationStarted_) return;
    std::weak_ptr<int> life = life_;
    if (modes_.selfTest) {
        // Set before the post, so that a second "ready" arriving before the run begins cannot
        // queue another.
        validationStarted_ = true;
        // The closure holds a bare `this`, so it asks the life token first and touches nothing
        // once the handler is gone. The quit is tested again because it may begin between the post
        // and the run.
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
        music_.connectMusic();
    } else if (modes_.requestAudioAccess) {
        validationStarted_ = true;
        target_.setExpanded(true);
        music_.startCapture();
    }
}

void WebMessageHandler::artwork(const Packet* value) {
    const Packet* index = member(value, "index");
    const Packet* key = member(value, "key");
    const Packet* revision = member(value, "revision");
    // A missing value gives three null pointers, so this one test covers it too. A revision of 1.5
    // or an index sent as text drops the whole request.
    if (!index || !index->is_number_integer() || !key || !key->is_string() || !revision ||
        !revision->is_number_integer()) {
        return;
    }
    artwork_.request(index->get<std::int64_t>(), key->get<std::string>(), revision->get<std::int64_t>());
}

void WebMessageHandler::preference(const Packet* value) {
    const Packet* key = member(value, "key");
    const Packet* newValue = member(value, "value");
    if (!key || !key->is_string() || !newValue) return;
    const std::string name = key->get<std::string>();
    // When nothing was stored, neither the motion override nor preferenceApplied() follows.
    if (!target_.setPreference(name, *newValue)) return;
    if (name == "visualPaused") {
        const bool paused = newValue->is_boolean()  ? newValue->get<bool>()
                            : newValue->is_number() ? newValue->get<double>() != 0
                                                    : false;
        // The override is on just when reduceMotion() holds and the page sent "not paused";
        // storing a pause turns it off again.
        target_.setMotionOverride(target_.reduceMotion() && !paused);
    }
    target_.preferenceApplied();
}

void WebMessageHandler::visualStats(const Packet* value) {
    // Replaces the whole earlier report, so an old round trip does not linger beside new figures.
    visual_ = value && value->is_object() ? *value : Packet::object();
    auto nativeTime = visual_.find("nativeTime");
    if (nativeTime == visual_.end() || !nativeTime->is_number()) return;
    // Both times are uptimes in seconds: sent at 12.000 and back at 12.050 gives 50 ms.
    const double roundTrip = (clock_.uptime() - nativeTime->get<double>()) * 1000.0;
    // A page may echo any number; only a finite figure is worth keeping, and
    // a non-finite one would make the status record unserialisable.
    if (std::isfinite(roundTrip)) visual_["bridgeRoundTripMs"] = roundTrip;
}

}  // namespace velmora
