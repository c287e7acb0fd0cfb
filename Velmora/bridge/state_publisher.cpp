/*
 * Sends the state to the page from a repeating main-thread timer and from forced calls. Each
 * publish() that finds a loaded page and a panel builds the packet, derives from it what moves and
 * what is new, and lets the schedule decide what is due. It then sends, polls Music and writes the
 * records accordingly, and re-arms the timer at the interval the schedule answered. start() must
 * run first for the timer to exist; publish() alone never creates it.
 */
#include "Velmora/bridge/state_publisher.h"

namespace velmora {

using platform::Packet;

// writer_ is built from parts_, since the parameter has been moved from by then; parts_ must
// therefore stay declared before writer_.
StatePublisher::StatePublisher(PublisherParts parts, PublishedShell& shell, PublishedMusic& music)
    : parts_(std::move(parts)),
      shell_(shell),
      music_(music),
      writer_(parts_.runtime.makeQueue("companion.diagnostics", platform::QualityOfService::utility)) {}

StatePublisher::~StatePublisher() {
    stop();
}

void StatePublisher::start() {
    if (timer_) return;
    // Starts at the slow rate; the first publish() that reaches the schedule picks the real one.
    arm(PublishSchedule::kStillInterval);
}

void StatePublisher::stop() {
    if (timer_) parts_.runtime.mainThread().cancel(*timer_);
    timer_.reset();
}

void StatePublisher::arm(double interval) {
    // Keeping a timer whose interval is unchanged lets its period run on. Exact comparison works
    // because the intervals passed in are the schedule's constants.
    if (timer_ && interval == interval_) return;
    stop();
    interval_ = interval;
    // The callback holds only a weak reference, so a tick arriving after the publisher is gone
    // does nothing.
    std::weak_ptr<StatePublisher*> self = self_;
    timer_ = parts_.runtime.mainThread().every(interval, [self] {
        if (auto alive = self.lock()) (*alive)->publish(false);
    });
}

Packet StatePublisher::appValue() const {
    const FloatingPanelController* controller = shell_.panelController();
    return velmora::appValue({controller ? controller->value() : Packet::object(), parts_.preferences->value(),
                              shell_.effectivePause(), music_.screenRecordingAuthorized(), parts_.version,
                              music_.commandBusy(), parts_.preferences->problem(), writer_.problem()});
}

Packet StatePublisher::musicValue() const {
    // MusicInputs holds the control and presentation packets by reference, so what music_ hands
    // out must live until the free musicValue() returns. That call is qualified because this
    // method hides the free function's name.
    MusicInputs inputs = music_.musicInputs();
    const presentation::CoverState& cover = music_.artwork().cover();
    inputs.coverTrackKey = cover.trackKey;
    inputs.coverURI = cover.uri;
    inputs.coverBusy = cover.busy;
    return velmora::musicValue(inputs);
}

namespace {

// What of a packet tells the page something: all but the clocks and the
// counters that move with every fragment of sound.
Packet newsOf(const Packet& packet) {
    // Works on a copy, as the full packet is still to be sent. Two packets that differ only in,
    // say, "buffers" 100 and 101 give equal news.
    Packet news = packet;
    news.erase("nativeTime");
    if (auto audio = news.find("audio"); audio != news.end() && audio->is_object()) {
        for (const char* key : {"bufferAgeMs", "analysisAgeMs", "buffers", "frames", "spectralFrames"}) {
            audio->erase(key);
        }
    }
    return news;
}

bool entryIs(const Packet& packet, const char* object, const char* key, const Packet& value) {
    auto found = packet.find(object);
    if (found == packet.end() || !found->is_object()) return false;
    auto entry = found->find(key);
    return entry != found->end() && *entry == value;
}

}  // namespace

void StatePublisher::publish(bool force) {
    const bool quitting = shell_.isQuitting();
    // A save fails on the store's queue, after the change: the window looks
    // on every tick, also while the page is not loaded.
    if (SettingsController* settings = shell_.settingsWindow(); settings && !quitting) settings->showProblem();
    FloatingPanelController* controller = shell_.panelController();
    // Leaves before the schedule is asked, so such calls use up no period and the timer keeps its
    // interval.
    if (!shell_.pageLoaded() || quitting || !controller) return;
    Packet packet;
    // Built on every tick that gets this far, sent or not, because the scene and the news are read
    // from it.
    packet["app"] = appValue();
    packet["audio"] = parts_.capture->snapshot();
    packet["music"] = musicValue();
    packet["nativeTime"] = parts_.runtime.clock().uptime();

    PublishScene scene;
    scene.visible = controller->panel().window().isVisible();
    scene.expanded = controller->expanded();
    const bool sculptureMoves = !shell_.effectivePause() && (parts_.preferences->baseMotion() ||
                                                            entryIs(packet, "audio", "state", "signal"));
    scene.moving = sculptureMoves || controller->isAnimating() || controller->isDragging();
    scene.listening = entryIs(packet, "audio", "active", true);
    // Only a still page is sent what is new: a moving one gets every tick.
    std::optional<Packet> news;
    if (!force && scene.visible && !scene.moving) news = newsOf(packet);
    // Empty news means forced, hidden or moving, where the schedule does not need `changed`. Empty
    // lastNews_ differs from any news, so the first still tick after such a packet sends.
    const bool changed = news && news != lastNews_;

    // Call this once per publish: it marks the work it reports as done at this time, so a due item
    // skipped below would wait a whole period.
    const auto due = schedule_.advance(parts_.runtime.clock().uptime(), force, scene, changed);
    if (due.passThrough) controller->updateMousePassThrough();
    if (due.packet) {
        // Updated only when a packet leaves, so the comparison is with what the page last
        // received.
        lastNews_ = std::move(news);
        bridge_->send(std::move(packet));
    }
    if (due.musicPoll) music_.pollMusic();
    if (parts_.diagnostics) writeRecords(due, *controller);
    // A forced call after stop() still sends but does not bring the timer back.
    if (timer_) arm(due.interval);
}

// Gathers its values anew instead of reusing the page's packet, which publish() may already have
// moved into send().
void StatePublisher::writeRecords(const PublishDue& due, FloatingPanelController& controller) {
    const WebMessageHandler& handler = parts_.handler;
    if (due.health) {
        auto& panel = controller.panel();
        HealthInputs health;
        health.updatedAt = parts_.runtime.clock().wallClock();
        health.pid = parts_.pid;
        health.version = parts_.version;
        health.lastUserAction = handler.lastUserAction();
        health.userActionCount = handler.userActionCount();
        health.connectRequests = music_.connectRequestCount();
        health.consent = parts_.metadata->consentDiagnostics();
        health.lastWebInput = handler.lastWebInput();
        health.webInputHistory = handler.webInputHistory();
        health.nativePointerEvents = Packet::array();
        for (const auto& event : panel.recentPointerEvents) health.nativePointerEvents.push_back(event);
        health.nativeMouseDowns = panel.mouseDownCount;
        health.lastNativeMouse = panel.lastMouseInput;
        health.audio = parts_.capture->snapshot();
        health.music = musicValue();
        health.expanded = controller.expanded();
        health.ignoresMouseEvents = panel.window().ignoresMouseEvents();
        auto record = healthRecord(health);
        // A validation run writes no health file, and its status goes to a file of its own, so
        // neither regular record is overwritten.
        if (!parts_.validation) {
            // When serializing yields no bytes, nothing is queued and the earlier file stays as it
            // is.
            if (auto bytes = platform::serializeSorted(record)) {
                writer_.write(parts_.support / "health.json", std::move(*bytes));
            }
        }
    }
    if (!due.status) return;
    StatusInputs status;
    status.bundlePath = parts_.bundlePath;
    status.pid = parts_.pid;
    status.port = shell_.pagePort();
    status.app = appValue();
    status.audio = parts_.capture->snapshot();
    status.music = musicValue();
    status.musicCommands = Packet::array();
    for (const auto& record : parts_.metadata->commandHistory()) status.musicCommands.push_back(record);
    status.visual = handler.visual();
    status.lastUserAction = handler.lastUserAction();
    status.userActionCount = handler.userActionCount();
    status.system = parts_.application.operatingSystemVersionString();
    if (auto bytes = platform::serializeSorted(statusRecord(std::move(status)))) {
        writer_.write(parts_.support / (parts_.validation ? "validation-status.json" : "status.json"),
                      std::move(*bytes));
    }
}

}  // namespace velmora
