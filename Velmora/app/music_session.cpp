/*
 * Keeps the music metadata, the sound capture and the presented track in step with the source
 * being followed, and gathers their state for whoever shows it. Sessions come from make, which
 * hooks up the callbacks; launch then follows the current source, and begin starts the first
 * reading and, where wanted, the capture. Readings are set off by polls, by the source and by
 * Music's own change notices; one asked for while another is under way is marked pending and made
 * afterwards. Callbacks from the shared parts and the coroutines hold the session weakly, and news
 * leaves through onChange.
 */
#include "Velmora/app/music_session.h"

#include "Velmora/platform/music_application.h"

namespace velmora {

using platform::Packet;

namespace {

// The capture's target for a source: Music, or a player by the pid that owns
// its name and the names its sound may go by instead.
AudioCaptureTarget captureTargetOf(const music::Source& source) {
    // Music is expressed as a default-built target, so two Music sources compare equal in
    // followSource even if their pids differ.
    if (source.music) return {};
    AudioCaptureTarget target{source.busName, source.pid, {}, source.identity};
    // Empty names are skipped: a player without a desktop entry whose identity is "Foo" gives just
    // {"Foo"}. Equal names are both kept.
    for (const auto& name : {source.desktopEntry, source.identity}) {
        if (!name.empty()) target.names.push_back(name);
    }
    return target;
}

}  // namespace

std::shared_ptr<MusicSession> MusicSession::make(const AppParts& parts, const Phase& phase, bool validation) {
    auto session = std::make_shared<MusicSession>(parts, phase, validation);
    // listen needs weak_from_this, which is empty until a shared_ptr owns the object, so it cannot
    // run in the constructor. A session built without make would hear nothing from its parts.
    session->listen();
    return session;
}

MusicSession::MusicSession(const AppParts& parts, const Phase& phase, bool validation)
    : parts_(parts),
      phase_(phase),
      validation_(validation),
      artwork_(parts.runtime.mainThread(), parts.runtime.clock(), *this) {
    // A plain this is used because no weak pointer can be had in the constructor; artwork_ is a
    // member and goes away with the session.
    artwork_.onChange = [this] { changed(false); };
}

void MusicSession::changed(bool menu) {
    if (onChange) onChange(menu);
}

void MusicSession::listen() {
    // The parts are shared and may outlive the session. A weak pointer in each callback neither
    // keeps the session alive nor calls into one that is gone.
    std::weak_ptr<MusicSession> weak = weak_from_this();
    parts_.metadata->onChange = [weak] {
        if (auto self = weak.lock()) self->musicControlChanged();
    };
    parts_.presentation->onChange = [weak] {
        if (auto self = weak.lock()) self->presentationChanged();
    };
    parts_.presentation->changes().onChange = [weak](music::MusicChanges::Outdated outdated) {
        if (auto self = weak.lock()) self->musicChanged(outdated);
    };
    if (parts_.playerPresentation) {
        parts_.playerPresentation->onChange = [weak] {
            if (auto self = weak.lock()) self->changed(false);
        };
    }
}

void MusicSession::launch() {
    refreshPermission();
    if (auto& source = parts_.source) {
        // Set before onChange is hooked up, so a change of source made within this call is not
        // reported through sourceChanged; the followSource at the end takes up the result.
        source->setPreference(parts_.preferences->musicSource());
        std::weak_ptr<MusicSession> weak = weak_from_this();
        source->onChange = [weak] {
            if (auto self = weak.lock()) self->sourceChanged();
        };
        // A player's news is the packet's at once, not at the next poll.
        source->onPlayerChanged = [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->refreshMusic();
            self->refreshPlayerPresentation();
        };
    }
    followSource();
}

void MusicSession::begin() {
    if (parts_.preferences->musicEnabled() && !validation_) {
        // Stamped here so that pollMusic measures its safety interval from this first reading.
        lastMusicRead_ = now();
        parts_.metadata->read(false);
    }
    // Access is asked about last, so the check runs only when the setting wants a capture and this
    // is no validation run.
    if (parts_.preferences->autoCapture() && !validation_ && parts_.screenCaptureAccess()) startCapture();
}

void MusicSession::refreshPermission() {
    screenRecordingAuthorized_ = parts_.screenCaptureAccess();
}

void MusicSession::musicControlChanged() {
    if (shutDown()) return;
    // Makes the reading that refreshMusic put off. The state is cleared before the call, so a
    // callback arriving from within read does not start yet another one.
    if (read_ == MusicRead::pending && !parts_.metadata->isConnecting()) {
        read_ = MusicRead::idle;
        parts_.metadata->read(false);
    }
    // Compared before lastControl_ is overwritten; the other way round no reading would ever count
    // as changed.
    const bool controlChanged = parts_.metadata->value() != lastControl_;
    lastControl_ = parts_.metadata->value();
    changed(true);
    if (validation_ || !parts_.metadata->control().authorized) return;
    // Music tells of its window's changes itself: a reading sends the
    // inspector again only when what it read changed, or now and then.
    if (followsMusicChanges() && !controlChanged && now() - lastPresentationRefresh_ < kPresentationSafety)
        return;
    // Reached when the reading changed, when Music's changes are not being followed, or once
    // kPresentationSafety has passed since the last refresh.
    refreshPresentation();
}

void MusicSession::musicChanged(music::MusicChanges::Outdated outdated) {
    if (quitting() || validation_ || !parts_.preferences->musicEnabled()) return;
    if (outdated.control) refreshMusic();
    // Music may still report changes while another player is presented; its window is then not
    // inspected.
    if (outdated.presentation && presented_ == Presented::music && parts_.metadata->control().authorized) {
        refreshMusicPresentation();
    }
}

bool MusicSession::followsMusicChanges() const {
    // Silence from Music means "nothing new" only when all three hold. Both of the first two are
    // tested because, without a player presentation, presented_ stays at music even while the
    // source is another player.
    if (presented_ != Presented::music) return false;
    if (parts_.source && !parts_.source->current().music) return false;
    return parts_.presentation->changes().observing();
}

std::int32_t MusicSession::runningMusicPid() const {
    auto running = parts_.workspace->runningApplications(kMusicBundleIdentifier);
    // 0 stands for "not running"; of several instances the first one counts.
    return running.empty() ? 0 : running.front().processIdentifier;
}

bool MusicSession::busy() const {
    return commandBusy() || launch_ == MusicLaunch::launching || parts_.metadata->isConnecting();
}

// -- Music -------------------------------------------------------------------

platform::Task<bool> MusicSession::ensureMusicRunning() {
    // True tells the caller to go on, not that Music runs: a player source also gives true,
    // without any launch.
    if (quitting()) co_return false;
    // A media player is never launched: one that does not run reads as not
    // running, in its own name.
    if (parts_.source && !parts_.source->current().music) {
        launchError_.clear();
        co_return true;
    }
    if (!parts_.workspace->runningApplications(kMusicBundleIdentifier).empty()) {
        launchError_.clear();
        co_return true;
    }
    // A caller that arrives during a launch gets false instead of starting a second one, and its
    // own task ends without a reading or a capture.
    if (launch_ == MusicLaunch::launching) co_return false;
    std::weak_ptr<MusicSession> weak = weak_from_this();
    launch_ = MusicLaunch::launching;
    launchError_.clear();
    changed(false);
    // Named, not temporaries of the co_await expression: GCC 12 destroys
    // those twice.
    std::function<void(std::function<void(platform::LaunchResult)>)> start =
        [workspace = parts_.workspace](std::function<void(platform::LaunchResult)> done) {
            workspace->launchApplication(kMusicBundleIdentifier, true, std::move(done));
        };
    auto launch = platform::completion<platform::LaunchResult>(main(), std::move(start));
    auto result = co_await launch;
    // The session may have gone during the wait, so no member may be touched until the weak
    // pointer has been checked. The same test follows each wait below.
    if (!weak.lock()) co_return false;
    if (!result.application) {
        launch_ = MusicLaunch::idle;
        launchError_ = "Could not open Music: " +
                       (result.error.empty() ? std::string("Could not open Music.") : result.error);
        changed(false);
        co_return false;
    }
    co_await platform::sleep(main(), kLaunchSettle);
    if (!weak.lock()) co_return false;
    // A launched player needs a moment before it answers on the bus.
    for (double waited = 0;
         waited < kBusOwnerWait && parts_.workspace->runningApplications(kMusicBundleIdentifier).empty();
         waited += 0.1) {
        co_await platform::sleep(main(), 0.1);
        if (!weak.lock()) co_return false;
    }
    // Also reached when kBusOwnerWait ran out with Music still unseen: the launch counts as
    // finished, and what follows finds out whether Music answers.
    launch_ = MusicLaunch::idle;
    launchError_.clear();
    changed(false);
    co_return true;
}

void MusicSession::connectMusic() {
    if (quitting()) return;
    connectRequests_ += 1;
    // Stored before the task starts, because refreshMusic and pollMusic do nothing while the
    // setting is off. It stays on even if the launch fails.
    parts_.preferences->set("musicEnabled", true);
    platform::spawn(main(), connectMusicTask());
}

platform::Task<> MusicSession::connectMusicTask() {
    std::weak_ptr<MusicSession> weak = weak_from_this();
    const bool running = co_await ensureMusicRunning();
    // A failed launch leaves here before launchError_ is cleared, so its message remains for
    // musicInputs.
    if (!weak.lock() || !running || quitting()) co_return;
    launchError_.clear();
    parts_.metadata->read(true);
}

void MusicSession::performMusic(const std::string& command) {
    parts_.metadata->perform(command);
}

void MusicSession::refreshMusic() {
    if (quitting() || validation_ || !parts_.preferences->musicEnabled()) return;
    // A reading under way may have been taken before the change.
    if (parts_.metadata->isConnecting()) {
        // However many requests arrive during one reading, musicControlChanged makes a single
        // further reading for them.
        read_ = MusicRead::pending;
        return;
    }
    lastMusicRead_ = now();
    parts_.metadata->read(false);
}

void MusicSession::pollMusic() {
    // Comes before the tests below, so the source is kept up to date even with music switched off
    // or in a validation run.
    if (parts_.source) parts_.source->update();
    if (!parts_.preferences->musicEnabled() || validation_) return;
    // The workspace answers from what it follows on the bus: asking it costs
    // no request, and a Music that quit or started tells nothing itself.
    if (followsMusicChanges() && runningMusicPid() == parts_.presentation->changes().followedPid() &&
        now() - lastMusicRead_ < kSafetyPoll) {
        // Skipped only while the observed process is still the running one. If pid 4100 was
        // followed and Music quit, the running pid is 0, the two differ, and this poll reads at
        // once.
        return;
    }
    lastMusicRead_ = now();
    parts_.metadata->read(false);
}

bool MusicSession::musicConnecting() const {
    return parts_.metadata->isConnecting();
}

const Packet& MusicSession::musicControlValue() const {
    return parts_.metadata->value();
}

// -- The capture ---------------------------------------------------------------

void MusicSession::startCapture() {
    if (quitting() || commandBusy()) return;
    // Set before the task is spawned, so a second request made in the meantime finds a command
    // under way.
    command_ = CaptureCommand::starting;
    changed(false);
    platform::spawn(main(), startCaptureTask());
}

platform::Task<> MusicSession::startCaptureTask() {
    std::weak_ptr<MusicSession> weak = weak_from_this();
    const bool running = co_await ensureMusicRunning();
    if (!weak.lock()) co_return;
    if (running && !quitting()) {
        co_await parts_.capture->start();
        if (!weak.lock()) co_return;
    }
    // A capture that is running counts as proof of access, even where the check itself still
    // answers no.
    screenRecordingAuthorized_ = parts_.screenCaptureAccess() || parts_.capture->isActive();
    // Reset even when Music could not be started; otherwise the command would stay at starting.
    command_ = CaptureCommand::idle;
    changed(true);
}

void MusicSession::stopCapture() {
    if (quitting() || commandBusy()) return;
    command_ = CaptureCommand::stopping;
    platform::spawn(main(), stopCaptureTask());
}

platform::Task<> MusicSession::stopCaptureTask() {
    std::weak_ptr<MusicSession> weak = weak_from_this();
    co_await parts_.capture->stop();
    if (!weak.lock()) co_return;
    command_ = CaptureCommand::idle;
    changed(true);
}

bool MusicSession::captureActive() const {
    return parts_.capture->isActive();
}

// -- Following the source ------------------------------------------------------

void MusicSession::preferenceChanged() {
    if (parts_.source) parts_.source->setPreference(parts_.preferences->musicSource());
    // Announced even when the source stays the same, because the setting is published along with
    // it.
    announceSource();
}

void MusicSession::sourceChanged() {
    if (shutDown()) return;
    // Comes first because it settles presented_, which the reading's callbacks and the menu go by.
    followSource();
    refreshMusic();
    changed(true);
}

void MusicSession::announceSource() {
    if (!parts_.followedSource || !parts_.source) return;
    const music::Source current = parts_.source->current();
    // Stays empty when the source is a player without a bus name, so an empty name is published
    // for it.
    std::string followed;
    if (current.music) {
        followed = "Music";
    } else if (!current.busName.empty()) {
        followed = music::MusicSource::nameOf(current.busName);
    }
    const std::string& setting = parts_.source->preference();
    parts_.followedSource->publish(followed, setting.empty() ? "automatic" : setting);
}

void MusicSession::followSource() {
    const music::Source current = parts_.source ? parts_.source->current() : music::Source{};
    announceSource();
    // Presented::player is chosen only when playerPresentation exists. Other methods rely on this
    // and use that pointer under Presented::player without testing it.
    presented_ = !current.music && parts_.playerPresentation ? Presented::player : Presented::music;
    if (parts_.playerPresentation) {
        // For Music an empty name is passed, so the player presentation is not left on the
        // previous player.
        parts_.playerPresentation->follow(current.music ? std::string() : current.busName);
        refreshPlayerPresentation();
    }
    // A quit under way stops the capture: it must not start again.
    if (quitting()) return;
    auto target = captureTargetOf(current);
    // A change of source that leads to the same target leaves the capture undisturbed.
    if (target == parts_.capture->target()) return;
    // The task gets its own share of the capture and only a weak hold on the session, so follow
    // can finish even if the session goes away first.
    platform::spawn(main(), followCaptureTask(weak_from_this(), parts_.capture, std::move(target)));
}

platform::Task<> MusicSession::followCaptureTask(std::weak_ptr<MusicSession> weak,
                                                 std::shared_ptr<MusicAudioCapture> capture,
                                                 AudioCaptureTarget target) {
    {
        // A quit asked for since the change was seen has the capture stopping.
        auto self = weak.lock();
        // The block drops the strong pointer before the wait; held across it, the task would keep
        // the session alive.
        if (!self || self->quitting()) co_return;
    }
    co_await capture->follow(std::move(target));
    auto self = weak.lock();
    if (!self || self->shutDown()) co_return;
    self->changed(true);
}

// -- Presentation and artwork --------------------------------------------------

void MusicSession::refreshPlayerPresentation() {
    if (presented_ == Presented::player && !quitting() && !validation_ &&
        parts_.preferences->musicEnabled()) {
        parts_.playerPresentation->refresh();
    }
}

void MusicSession::refreshPresentation() {
    if (presented_ == Presented::player) {
        parts_.playerPresentation->refresh();
    } else {
        // Only Music's refresh is stamped, since the interval is compared only while Music's
        // changes are followed.
        lastPresentationRefresh_ = now();
        parts_.presentation->refresh();
    }
}

void MusicSession::refreshMusicPresentation() {
    // The inspection under way may have read the window before the change.
    if (parts_.presentation->isBusy()) {
        // presentationChanged makes the inspection again when the current one reports.
        presentationRead_ = PresentationRead::pending;
        return;
    }
    lastPresentationRefresh_ = now();
    parts_.presentation->refresh();
}

void MusicSession::presentationChanged() {
    changed(false);
    if (presentationRead_ == PresentationRead::idle || quitting()) return;
    // Cleared before the new attempt, which may set it to pending again if an inspection is still
    // under way. If a player is presented by now, the request is simply dropped.
    presentationRead_ = PresentationRead::idle;
    if (presented_ == Presented::music) refreshMusicPresentation();
}

const Packet& MusicSession::presentationValue() const {
    return presented_ == Presented::player ? parts_.playerPresentation->value()
                                           : parts_.presentation->value();
}

std::vector<platform::Rect> MusicSession::presentationImages() const {
    return presented_ == Presented::player ? parts_.playerPresentation->images()
                                           : parts_.presentation->images();
}

presentation::PresentedTrack MusicSession::presentedTrack() const {
    if (presented_ == Presented::player) {
        const auto& player = *parts_.playerPresentation;
        // The revision comes from whichever presenter is in use, so numbers from before and after
        // a change of source are not comparable.
        return {player.revision(), player.ready(), player.trackKey()};
    }
    const auto& published = parts_.presentation->published();
    return {published.revision, published.state == presentation::MusicPresentation::WindowState::ready,
            published.trackKey};
}

platform::Task<std::optional<std::string>> MusicSession::captureCover(platform::Rect rect) {
    // A player's candidate stands for its artwork address, not a place on
    // the screen.
    if (presented_ == Presented::player && parts_.artworkLoader) {
        // A local share keeps the loader alive through the wait, and no member is touched
        // afterwards, so the session may go away meanwhile. The cover capture below is held the
        // same way.
        auto loader = parts_.artworkLoader;
        std::string artUrl = parts_.playerPresentation->artUrl();
        co_return co_await loader->load(std::move(artUrl));
    }
    auto cover = parts_.coverCapture;
    co_return co_await cover->capture(rect);
}

MusicInputs MusicSession::musicInputs() const {
    // The same condition as in captureCover, so the error shown belongs to the part that actually
    // fetched the cover.
    const bool player = presented_ == Presented::player && parts_.artworkLoader;
    const music::Source source = parts_.source ? parts_.source->current() : music::Source{};
    MusicInputs inputs{launch_ == MusicLaunch::launching, launchError_, parts_.metadata->value(),
                       presentationValue()};
    inputs.artworkDetail = player ? parts_.artworkLoader->lastError() : parts_.coverCapture->lastError();
    inputs.sourceName = source.music ? std::string("Music") : source.identity;
    return inputs;
}

}  // namespace velmora
