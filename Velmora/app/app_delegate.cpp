#include "Velmora/app/app_delegate.h"

#include <iostream>
#include <sstream>
#include <system_error>

#include "Velmora/app/live_check.h"
#include "Velmora/app/self_test.h"
#include "Velmora/bridge/page_address.h"
#include "Velmora/bridge/state_packets.h"

namespace velmora {

using platform::Packet;

namespace {

constexpr const char* kLoadFailedTitle = "Velmora Could Not Load";
constexpr const char* kLoadFailedText =
    "Local resources are unavailable. Quit and reopen the app. If the problem continues, reinstall Velmora.";

// The capture's target for a source: Music, or a player by the pid that owns
// its name and the names its sound may go by instead.
AudioCaptureTarget captureTargetOf(const music::Source& source) {
    if (source.music) return {};
    AudioCaptureTarget target{source.busName, source.pid, {}, source.identity};
    for (const auto& name : {source.desktopEntry, source.identity}) {
        if (!name.empty()) target.names.push_back(name);
    }
    return target;
}

}  // namespace

AppDelegate::AppDelegate(AppParts parts, CommandLine commandLine)
    : parts_(std::move(parts)),
      commandLine_(std::move(commandLine)),
      validation_(commandLine_.selfTest()),
      diagnosticWriter_(
          parts_.runtime.makeQueue("companion.diagnostics", platform::QualityOfService::utility)),
      handler_(*this, parts_.runtime.mainThread(), parts_.runtime.clock(), commandLine_.runModes()) {}

AppDelegate::~AppDelegate() {
    if (timer_) main().cancel(*timer_);
}

void AppDelegate::applicationDidFinishLaunching() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto& preferences = *parts_.preferences;
    screenRecordingAuthorized_ = parts_.screenCaptureAccess();
    if (validation_) {
        preferences.set("shape", 0);
        preferences.set("quality", "detail");
        preferences.set("sensitivity", 2);
        preferences.set("intensity", 0.85);
        preferences.set("visualPaused", false);
        preferences.set("baseMotion", false);
        preferences.set("musicEnabled", false);
        preferences.set("autoCapture", false);
        preferences.set("capsuleOpacity", 0.1);
        // A self-test stopped after it moved the capsule must not leave the
        // next one a remembered position.
        preferences.store()->removeObjectForKey("floatingAnchorX");
        preferences.store()->removeObjectForKey("floatingAnchorTop");
    }

    web_ = parts_.makeWebView();
    web_->addScriptMessageHandler("native", [weak](const platform::ScriptMessage& message) {
        if (auto self = weak.lock()) self->handler_.receive(message);
    });
    web_->decidePolicy = [weak](const platform::NavigationAction& action) {
        auto self = weak.lock();
        return self ? self->decidePolicy(action) : platform::NavigationPolicy::cancel;
    };
    web_->onProvisionalNavigationFailed = [weak](const std::string& description) {
        if (auto self = weak.lock()) self->loadFailed(description);
    };
    web_->onWebContentProcessTerminated = [weak] {
        auto self = weak.lock();
        if (!self || self->shutDown_) return;
        self->loaded_ = false;
        self->web_->reload();
    };
    if (diagnostics()) {
        web_->addUserScript(kInputDiagnosticsScript, platform::UserScriptInjectionTime::atDocumentEnd, true);
    }
    companionWeb_ = std::make_shared<CompanionWebView>(web_);

    controller_ = parts_.makeController(companionWeb_, *preferences.store());
    controller_->selectedDisplayID = preferences.displayID();
    controller_->reposition();
    controller_->canCollapseOutside = [weak] {
        auto self = weak.lock();
        if (!self) return true;
        return !(self->validation_ || self->commandBusy_ || self->launchingMusic_ ||
                 self->parts_.metadata->isConnecting());
    };
    lastReduced_ = controller_->reduceMotion();
    controller_->onChange = [weak] {
        auto self = weak.lock();
        if (!self || self->shutDown_) return;
        const bool reduced = self->controller_->reduceMotion();
        if (reduced != self->lastReduced_) {
            self->motionOverride_ = false;
            self->lastReduced_ = reduced;
        }
        self->updateMenu();
        self->publish(true);
    };
    bridge_->webView = web_;

    settings_ = parts_.makeSettings(parts_.preferences);
    settings_->changed = [weak] {
        if (auto self = weak.lock()) self->preferenceChanged();
    };
    settings_->connectMusic = [weak] {
        if (auto self = weak.lock()) self->connectMusic();
    };
    parts_.metadata->onChange = [weak] {
        auto self = weak.lock();
        if (!self || self->shutDown_) return;
        if (self->musicReadPending_ && !self->parts_.metadata->isConnecting()) {
            self->musicReadPending_ = false;
            self->parts_.metadata->read(false);
        }
        self->updateMenu();
        self->publish(true);
        if (self->validation_) return;
        const Packet& value = self->parts_.metadata->value();
        auto authorized = value.find("authorized");
        if (authorized != value.end() && authorized->is_boolean() && authorized->get<bool>()) {
            self->refreshPresentation();
        }
    };
    parts_.presentation->onChange = [weak] {
        if (auto self = weak.lock()) self->publish(true);
    };
    if (parts_.playerPresentation) {
        parts_.playerPresentation->onChange = [weak] {
            if (auto self = weak.lock()) self->publish(true);
        };
    }
    if (auto& source = parts_.source) {
        source->setPreference(preferences.musicSource());
        source->onChange = [weak] {
            if (auto self = weak.lock()) self->sourceChanged();
        };
        // A player's news is the packet's at once, not at the next poll.
        source->onPlayerChanged = [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->refreshMusic();
            if (self->presentsPlayer_ && !self->quitting_ && !self->validation_ &&
                self->parts_.preferences->musicEnabled()) {
                self->parts_.playerPresentation->refresh();
            }
        };
        source->onPlayersChanged = [weak] {
            auto self = weak.lock();
            if (self && self->settings_) self->settings_->refreshPlayers();
        };
        settings_->players = [source = std::weak_ptr<music::MusicSource>(source)] {
            std::vector<SettingsController::SourceChoice> choices;
            auto alive = source.lock();
            if (!alive) return choices;
            for (const auto& player : alive->players()) {
                auto chosen = music::MusicSource::sourceOf(player);
                choices.push_back({chosen.identity, music::MusicSource::nameOf(player.busName)});
            }
            return choices;
        };
        settings_->refreshPlayers();
    }
    followSource();
    if (parts_.statusBar) {
        statusMenu_ = std::make_unique<StatusMenu>(*parts_.statusBar, *this);
        statusMenu_->buildMenu();
    }

    std::error_code ignored;
    std::filesystem::create_directories(parts_.support, ignored);

    // An unattended run has nobody to notice a page that never comes.
    if (unattended_) {
        readyDeadline_ = main().after(parts_.readyDeadline, [weak] {
            if (auto self = weak.lock()) self->readyDeadlinePassed();
        });
    }

    webRoot_ = commandLine_.webRoot(parts_.bundledWebRoot);
    server_ = std::make_unique<LocalWebServer>(webRoot_, main());
    server_->onFailure = [weak](const std::string& failure) {
        if (auto self = weak.lock()) self->loadFailed(failure);
    };
    if (auto failure = server_->start([weak](std::uint16_t port) {
            if (auto self = weak.lock()) self->pageLoad(port);
        })) {
        loadFailed(*failure);
        if (shutDown_) return;
    }

    controller_->show();
    timer_ = main().every(kPublishInterval, [weak] {
        if (auto self = weak.lock()) self->publish(false);
    });
    if (preferences.musicEnabled() && !validation_) parts_.metadata->read(false);
    if (preferences.autoCapture() && !validation_ && parts_.screenCaptureAccess()) startCapture();
}

void AppDelegate::pageLoad(std::uint16_t port) {
    if (shutDown_) return;
    port_ = port;
    web_->load("http://127.0.0.1:" + std::to_string(port) + "/companion/index.html", kLoadTimeout);
}

platform::NavigationPolicy AppDelegate::decidePolicy(const platform::NavigationAction& action) const {
    if (action.targetsNewWindow || !action.url) return platform::NavigationPolicy::cancel;
    return isPageAddress(*action.url, port_) ? platform::NavigationPolicy::allow
                                             : platform::NavigationPolicy::cancel;
}

void AppDelegate::applicationDidBecomeActive() {
    screenRecordingAuthorized_ = parts_.screenCaptureAccess();
    if (loaded_) publish(true);
}

bool AppDelegate::applicationShouldHandleReopen() {
    if (controller_ && !shutDown_) controller_->show();
    return true;
}

void AppDelegate::loadFailed(const std::string& detail) {
    if (loadErrorShown_ || quitting_) return;
    loadErrorShown_ = true;
    exitStatus_ = 1;
    parts_.application.log("Local resources: " + detail);
    // An unattended run has nobody to click the alert away.
    if (!validation_ && !commandLine_.has("--live-check")) {
        parts_.application.activateIgnoringOtherApps();
        parts_.alerts.runModal({kLoadFailedTitle, kLoadFailedText, {"Quit"}});
    }
    parts_.application.terminate();
}

void AppDelegate::readyDeadlinePassed() {
    readyDeadline_.reset();
    if (handler_.validationStarted()) return;
    std::ostringstream detail;
    detail << "the page did not say ready within " << parts_.readyDeadline << " s";
    loadFailed(detail.str());
}

// -- Publishing ------------------------------------------------------------

bool AppDelegate::effectivePause() const {
    return velmora::effectivePause(parts_.preferences->visualPaused(),
                                   controller_ && controller_->reduceMotion(), motionOverride_);
}

Packet AppDelegate::appValue() const {
    return velmora::appValue({controller_ ? controller_->value() : Packet::object(),
                              parts_.preferences->value(), effectivePause(), screenRecordingAuthorized_,
                              parts_.version, commandBusy_, parts_.preferences->problem(),
                              diagnosticWriter_.problem()});
}

Packet AppDelegate::musicValue() const {
    const std::string& artworkDetail =
        presentsPlayer_ && parts_.artworkLoader ? parts_.artworkLoader->lastError() : parts_.coverCapture->lastError();
    const music::Source source = parts_.source ? parts_.source->current() : music::Source{};
    return velmora::musicValue({launchingMusic_, launchError_, parts_.metadata->value(), presentationValue(),
                                handler_.coverTrackKey(), handler_.coverURI(), handler_.coverBusy(),
                                artworkDetail, source.music ? std::string("Music") : source.identity});
}

void AppDelegate::publish(bool force) {
    // A save fails on the store's queue, after the change: the window looks
    // on every tick, also while the page is not loaded.
    if (settings_ && !quitting_) settings_->showProblem();
    if (!loaded_ || quitting_ || !controller_) return;
    auto& window = controller_->panel().window();
    const bool visible = window.isVisible();
    const auto due = schedule_.advance(force, visible, controller_->expanded());
    if (due.passThrough) controller_->updateMousePassThrough();
    if (due.packet) {
        Packet packet;
        packet["app"] = appValue();
        packet["audio"] = parts_.capture->snapshot();
        packet["music"] = musicValue();
        packet["nativeTime"] = parts_.runtime.clock().uptime();
        bridge_->send(packet);
    }
    if (due.musicPoll && parts_.source) parts_.source->update();
    if (due.musicPoll && parts_.preferences->musicEnabled() && !validation_) parts_.metadata->read(false);
    if (!diagnostics()) return;
    if (due.health) {
        auto& panel = controller_->panel();
        HealthInputs health;
        health.updatedAt = parts_.runtime.clock().wallClock();
        health.pid = parts_.pid;
        health.version = parts_.version;
        health.lastUserAction = handler_.lastUserAction();
        health.userActionCount = handler_.userActionCount();
        health.connectRequests = connectRequestCount_;
        health.consent = parts_.metadata->consentDiagnostics();
        health.lastWebInput = handler_.lastWebInput();
        health.webInputHistory = handler_.webInputHistory();
        health.nativePointerEvents = Packet::array();
        for (const auto& event : panel.recentPointerEvents) health.nativePointerEvents.push_back(event);
        health.nativeMouseDowns = panel.mouseDownCount;
        health.lastNativeMouse = panel.lastMouseInput;
        health.audio = parts_.capture->snapshot();
        health.music = musicValue();
        health.expanded = controller_->expanded();
        health.ignoresMouseEvents = window.ignoresMouseEvents();
        auto record = healthRecord(health);
        if (!validation_) {
            if (auto bytes = platform::serializeSorted(record)) {
                diagnosticWriter_.write(parts_.support / "health.json", std::move(*bytes));
            }
        }
    }
    if (!due.status) return;
    StatusInputs status;
    status.bundlePath = parts_.bundlePath;
    status.pid = parts_.pid;
    status.port = port_;
    status.app = appValue();
    status.audio = parts_.capture->snapshot();
    status.music = musicValue();
    status.musicCommands = Packet::array();
    for (const auto& record : parts_.metadata->commandHistory()) status.musicCommands.push_back(record);
    status.visual = handler_.visual();
    status.lastUserAction = handler_.lastUserAction();
    status.userActionCount = handler_.userActionCount();
    status.system = parts_.application.operatingSystemVersionString();
    if (auto bytes = platform::serializeSorted(statusRecord(std::move(status)))) {
        diagnosticWriter_.write(parts_.support / (validation_ ? "validation-status.json" : "status.json"),
                                std::move(*bytes));
    }
}

// -- Music and capture -----------------------------------------------------

platform::Task<bool> AppDelegate::ensureMusicRunning() {
    if (quitting_) co_return false;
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
    if (launchingMusic_) co_return false;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    launchingMusic_ = true;
    launchError_.clear();
    publish(true);
    // Named, not temporaries of the co_await expression: GCC 12 destroys
    // those twice.
    std::function<void(std::function<void(platform::LaunchResult)>)> start =
        [workspace = parts_.workspace](std::function<void(platform::LaunchResult)> done) {
            workspace->launchApplication(kMusicBundleIdentifier, true, std::move(done));
        };
    auto launch = platform::completion<platform::LaunchResult>(main(), std::move(start));
    auto result = co_await launch;
    if (!weak.lock()) co_return false;
    if (!result.application) {
        launchingMusic_ = false;
        launchError_ = "Could not open Music: " +
                       (result.error.empty() ? std::string("Could not open Music.") : result.error);
        publish(true);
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
    launchingMusic_ = false;
    launchError_.clear();
    publish(true);
    co_return true;
}

void AppDelegate::startCapture() {
    if (quitting_ || commandBusy_) return;
    commandBusy_ = true;
    publish(true);
    platform::spawn(main(), startCaptureTask());
}

platform::Task<> AppDelegate::startCaptureTask() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    const bool running = co_await ensureMusicRunning();
    if (!weak.lock()) co_return;
    if (running && !quitting_) {
        co_await parts_.capture->start();
        if (!weak.lock()) co_return;
    }
    screenRecordingAuthorized_ = parts_.screenCaptureAccess() || parts_.capture->isActive();
    commandBusy_ = false;
    publish(true);
    updateMenu();
}

void AppDelegate::stopCapture() {
    if (quitting_ || commandBusy_) return;
    commandBusy_ = true;
    platform::spawn(main(), stopCaptureTask());
}

platform::Task<> AppDelegate::stopCaptureTask() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    co_await parts_.capture->stop();
    if (!weak.lock()) co_return;
    commandBusy_ = false;
    publish(true);
    updateMenu();
}

void AppDelegate::connectMusic() {
    if (quitting_) return;
    connectRequestCount_ += 1;
    parts_.preferences->set("musicEnabled", true);
    platform::spawn(main(), connectMusicTask());
}

platform::Task<> AppDelegate::connectMusicTask() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    const bool running = co_await ensureMusicRunning();
    if (!weak.lock() || !running || quitting_) co_return;
    launchError_.clear();
    parts_.metadata->read(true);
}

void AppDelegate::preferenceChanged() {
    if (!controller_ || shutDown_) return;
    if (parts_.source) parts_.source->setPreference(parts_.preferences->musicSource());
    announceSource();
    const auto display = parts_.preferences->displayID();
    if (controller_->selectedDisplayID != display) {
        controller_->selectedDisplayID = display;
        controller_->resetPosition();
    }
    controller_->reposition();
    publish(true);
    updateMenu();
}

void AppDelegate::sourceChanged() {
    if (shutDown_) return;
    followSource();
    refreshMusic();
    publish(true);
    updateMenu();
}

void AppDelegate::announceSource() {
    if (!parts_.followedSource || !parts_.source) return;
    const music::Source current = parts_.source->current();
    std::string followed;
    if (current.music) {
        followed = "Music";
    } else if (!current.busName.empty()) {
        followed = music::MusicSource::nameOf(current.busName);
    }
    const std::string& setting = parts_.source->preference();
    parts_.followedSource->publish(followed, setting.empty() ? "automatic" : setting);
}

void AppDelegate::followSource() {
    const music::Source current = parts_.source ? parts_.source->current() : music::Source{};
    announceSource();
    presentsPlayer_ = !current.music && parts_.playerPresentation;
    if (parts_.playerPresentation) {
        parts_.playerPresentation->follow(current.music ? std::string() : current.busName);
        if (presentsPlayer_ && !quitting_ && !validation_ && parts_.preferences->musicEnabled()) {
            parts_.playerPresentation->refresh();
        }
    }
    // A quit under way stops the capture: it must not start again.
    if (quitting_) return;
    auto target = captureTargetOf(current);
    if (target == parts_.capture->target()) return;
    platform::spawn(main(), followCaptureTask(weak_from_this(), parts_.capture, std::move(target)));
}

platform::Task<> AppDelegate::followCaptureTask(std::weak_ptr<AppDelegate> weak,
                                                std::shared_ptr<MusicAudioCapture> capture,
                                                AudioCaptureTarget target) {
    {
        // A quit asked for since the change was seen has the capture stopping.
        auto self = weak.lock();
        if (!self || self->quitting_) co_return;
    }
    co_await capture->follow(std::move(target));
    auto self = weak.lock();
    if (!self || self->shutDown_) co_return;
    self->publish(true);
    self->updateMenu();
}

void AppDelegate::refreshPresentation() {
    if (presentsPlayer_) {
        parts_.playerPresentation->refresh();
    } else {
        parts_.presentation->refresh();
    }
}

const Packet& AppDelegate::presentationValue() const {
    return presentsPlayer_ ? parts_.playerPresentation->value() : parts_.presentation->value();
}

std::vector<platform::Rect> AppDelegate::presentationImages() const {
    return presentsPlayer_ ? parts_.playerPresentation->images() : parts_.presentation->images();
}

void AppDelegate::refreshMusic() {
    if (shutDown_ || quitting_ || validation_ || !parts_.preferences->musicEnabled()) return;
    // A reading under way may have been taken before the change.
    if (parts_.metadata->isConnecting()) {
        musicReadPending_ = true;
        return;
    }
    parts_.metadata->read(false);
}

void AppDelegate::toggleVisualPause() {
    if (quitting_) return;
    const bool reduced = reduceMotion();
    const bool paused = parts_.preferences->visualPaused() || (reduced && !motionOverride_);
    parts_.preferences->set("visualPaused", !paused);
    motionOverride_ = paused && reduced;
    if (settings_) settings_->refresh();
    publish(true);
    updateMenu();
}

// -- The page's requests ---------------------------------------------------

void AppDelegate::pageReady() {
    loaded_ = true;
    publish(true);
}

void AppDelegate::setExpanded(bool expanded) {
    if (controller_) controller_->setExpanded(expanded);
}

void AppDelegate::hidePanel() {
    if (controller_) controller_->hide();
}

void AppDelegate::openSettings() {
    if (settings_) settings_->open();
}

void AppDelegate::openMusicPermissions() {
    if (settings_) settings_->musicPermissions();
}

void AppDelegate::openAudioPermissions() {
    if (settings_) settings_->audioPermissions();
}

void AppDelegate::performMusic(const std::string& command) {
    parts_.metadata->perform(command);
}

bool AppDelegate::setPreference(const std::string& key, const Packet& value) {
    return parts_.preferences->set(key, value);
}

bool AppDelegate::reduceMotion() const {
    return controller_ && controller_->reduceMotion();
}

void AppDelegate::preferenceApplied() {
    if (settings_) settings_->refresh();
    preferenceChanged();
}

platform::Task<std::optional<std::string>> AppDelegate::captureCover(platform::Rect rect) {
    // A player's candidate stands for its artwork address, not a place on
    // the screen.
    if (presentsPlayer_ && parts_.artworkLoader) {
        auto loader = parts_.artworkLoader;
        std::string artUrl = parts_.playerPresentation->artUrl();
        co_return co_await loader->load(std::move(artUrl));
    }
    auto cover = parts_.coverCapture;
    co_return co_await cover->capture(rect);
}

void AppDelegate::runValidation() {
    platform::spawn(main(), SelfTest::run(weak_from_this()));
}

void AppDelegate::snapshotUI() {
    platform::spawn(main(), snapshotTask());
}

platform::Task<> AppDelegate::snapshotTask() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    co_await platform::sleep(main(), 10.0);
    if (!weak.lock() || shutDown_ || !web_) co_return;
    std::function<void(std::function<void(std::optional<platform::Image>)>)> start =
        [web = web_](std::function<void(std::optional<platform::Image>)> done) {
            web->takeSnapshot(std::move(done));
        };
    auto snapshot = platform::completion<std::optional<platform::Image>>(main(), std::move(start));
    auto image = co_await snapshot;
    if (!weak.lock() || shutDown_ || !image || !parts_.imaging) co_return;
    auto png = parts_.imaging->pngOfImage(*image);
    if (!png) co_return;
    diagnosticWriter_.write(parts_.support / "ui-preview.png", std::string(png->begin(), png->end()));
}

// -- The unattended runs ---------------------------------------------------

void AppDelegate::endRun(int status) {
    runEnded_ = true;
    if (exitStatus_ == 0) exitStatus_ = status;
    parts_.application.terminate();
}

void AppDelegate::runLiveCheck() {
    platform::spawn(main(), liveCheckTask());
}

platform::Task<> AppDelegate::liveCheckTask() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    LiveCheck check({
        main(),
        parts_.runtime.clock(),
        diagnosticWriter_.queue(),
        parts_.metadata,
        parts_.capture,
        parts_.screenCaptureAccess,
        [weak] {
            if (auto self = weak.lock()) self->setExpanded(true);
        },
        [weak] {
            auto self = weak.lock();
            return self ? self->handler_.visual() : Packet::object();
        },
        parts_.support / LiveCheck::kReportName,
        parts_.bundlePath,
        parts_.version,
    });
    const bool written = co_await check.run();
    if (auto self = weak.lock()) self->endRun(written ? 0 : 1);
}

// -- Termination -----------------------------------------------------------

platform::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (shutDown_) return platform::TerminateReply::terminateNow;
    if (!parts_.capture->isActive()) {
        shutdown();
        return platform::TerminateReply::terminateNow;
    }
    quitting_ = true;
    if (timer_) main().cancel(*timer_);
    platform::spawn(main(), deferredStop());
    // A stop that hangs must not keep the application from ending.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    main().after(kDeferredStopLimit, [weak] {
        if (auto self = weak.lock()) self->finishTermination();
    });
    return platform::TerminateReply::terminateLater;
}

platform::Task<> AppDelegate::deferredStop() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    co_await parts_.capture->stop();
    if (auto self = weak.lock()) finishTermination();
}

void AppDelegate::finishTermination() {
    if (terminationReplied_) return;
    terminationReplied_ = true;
    shutdown();
    parts_.application.replyToApplicationShouldTerminate(true);
}

void AppDelegate::applicationWillTerminate() {
    shutdown();
}

void AppDelegate::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    quitting_ = true;
    if (timer_) main().cancel(*timer_);
    timer_.reset();
    if (readyDeadline_) main().cancel(*readyDeadline_);
    readyDeadline_.reset();
    if (controller_) controller_->destroy();
    if (server_) server_->stop();
    if (web_) web_->removeScriptMessageHandler("native");
    if (statusMenu_) statusMenu_->remove();
    // The last try at saving; what still could not be saved is said here, as
    // nobody will see the panel again.
    for (const auto& line : parts_.preferences->saveForQuit()) std::cerr << "velmora: " << line << "\n";
}

// -- The status menu -------------------------------------------------------

void AppDelegate::updateMenu() {
    if (statusMenu_) statusMenu_->updateMenu();
}

bool AppDelegate::panelVisible() const {
    return controller_ && controller_->panel().window().isVisible();
}

bool AppDelegate::panelExpanded() const {
    return controller_ && controller_->expanded();
}

bool AppDelegate::captureActive() const {
    return parts_.capture->isActive();
}

bool AppDelegate::musicConnecting() const {
    return parts_.metadata->isConnecting();
}

const Packet& AppDelegate::musicControlValue() const {
    return parts_.metadata->value();
}

void AppDelegate::showPanel() {
    if (controller_) controller_->show();
}

void AppDelegate::resetCapsulePosition() {
    if (controller_) controller_->resetPosition();
}

void AppDelegate::quit() {
    parts_.application.terminate();
}

}  // namespace velmora
