/*
 * Drives the application from launch to exit. Launch builds the web view, the panel around it, the
 * settings window and the status menu, then starts the page server, whose port callback loads the
 * page. After that, changes in the session, the panel or the preferences end in a publish to the
 * page, mostly with a menu update beside it. A quit or a failed load goes through the
 * application's terminate request, and shutdown() takes the parts down. Callbacks wired at launch
 * hold weak pointers, so a shared_ptr must own the delegate before launch.
 */
#include "Velmora/app/app_delegate.h"

#include <iostream>
#include <sstream>
#include <system_error>

#include "Velmora/app/live_check.h"
#include "Velmora/bridge/page_address.h"
#include "Velmora/bridge/state_packets.h"

namespace velmora {

using platform::Packet;

namespace {

constexpr const char* kLoadFailedTitle = "Velmora Could Not Load";
constexpr const char* kLoadFailedText =
    "Local resources are unavailable. Quit and reopen the app. If the problem continues, reinstall Velmora.";

}  // namespace

// Members are built in the order the class declares them, not the order written here. phase_ has
// its value before session_ is made from it, and session_ exists before handler_ and publisher_
// refer to it. Moving a declaration in the header can hand one of them an object not yet built.
AppDelegate::AppDelegate(AppParts parts, CommandLine commandLine)
    : parts_(std::move(parts)),
      commandLine_(std::move(commandLine)),
      validation_(commandLine_.selfTest()),
      session_(MusicSession::make(parts_, phase_, validation_)),
      handler_(*this, *session_, session_->artworkRequests(), parts_.runtime.mainThread(), parts_.runtime.clock(),
               commandLine_.runModes()),
      publisher_({parts_.runtime, parts_.application, parts_.preferences, parts_.capture, parts_.metadata, handler_,
                  parts_.support, parts_.bundlePath, parts_.version, parts_.pid, validation_,
                  commandLine_.diagnostics()},
                 *this, *session_) {
    // weak_from_this() is still empty inside a constructor, so this callback holds a plain this,
    // and the destructor has to clear it.
    session_->onChange = [this](bool menu) {
        publisher_.publish(true);
        if (menu) updateMenu();
    };
}

AppDelegate::~AppDelegate() {
    // The session's tasks may still end on a later turn: they find nobody to tell.
    session_->onChange = nullptr;
}

// -- Launch ------------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
    auto& preferences = *parts_.preferences;
    // A self-test starts from fixed values whatever the user had stored. This has to come before
    // makePanel() and makeSettings(), which build their objects over the same preferences.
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
    // The order matters: makePanel() wraps the web_ that makeWebView() stores, and startServer()
    // comes after both because its port callback loads the page into web_.
    makeWebView();
    makePanel();
    makeSettings();
    session_->launch();
    if (parts_.statusBar) {
        statusMenu_ = std::make_unique<StatusMenu>(*parts_.statusBar, *this, *session_);
        statusMenu_->buildMenu();
    }

    // A folder that cannot be created does not stop the launch.
    std::error_code ignored;
    std::filesystem::create_directories(parts_.support, ignored);

    // An unattended run has nobody to notice a page that never comes.
    if (unattended_) {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        // Armed before the server starts, so a server that never reports a port runs into the
        // deadline too. The id is kept for shutdown() to cancel.
        readyDeadline_ = main().after(parts_.readyDeadline, [weak] {
            if (auto self = weak.lock()) self->readyDeadlinePassed();
        });
    }
    startServer();
    // The server can fail at once, and loadFailed() then asks the application to terminate. If
    // that has already run shutdown(), the panel must not be shown nor the publisher started.
    if (phase_ == Phase::shutDown) return;

    controller_->show();
    publisher_.start();
    session_->begin();
}

void AppDelegate::makeWebView() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    web_ = parts_.makeWebView();
    web_->addScriptMessageHandler("native", [weak](const platform::ScriptMessage& message) {
        if (auto self = weak.lock()) self->handler_.receive(message);
    });
    // Once the delegate is gone the answer is cancel, so a late navigation goes nowhere.
    web_->decidePolicy = [weak](const platform::NavigationAction& action) {
        auto self = weak.lock();
        return self ? self->decidePolicy(action) : platform::NavigationPolicy::cancel;
    };
    web_->onProvisionalNavigationFailed = [weak](const std::string& description) {
        if (auto self = weak.lock()) self->loadFailed(description);
    };
    web_->onWebContentProcessTerminated = [weak] {
        auto self = weak.lock();
        if (!self || self->phase_ == Phase::shutDown) return;
        // Set back before the reload, so that pageLoaded() stays false and reactivating the
        // application publishes nothing until the new page says ready.
        self->page_ = Page::loading;
        self->web_->reload();
    };
    if (commandLine_.diagnostics()) {
        web_->addUserScript(kInputDiagnosticsScript, platform::UserScriptInjectionTime::atDocumentEnd, true);
    }
    // The publisher was built with the delegate, before there was a web view, so its bridge
    // receives one here.
    publisher_.bridge()->webView = web_;
}

void AppDelegate::makePanel() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto& preferences = *parts_.preferences;
    controller_ = parts_.makeController(std::make_shared<CompanionWebView>(web_), *preferences.store());
    controller_->selectedDisplayID = preferences.displayID();
    controller_->reposition();
    // A self-test or a busy session holds the panel open; without a delegate nothing objects to
    // the collapse.
    controller_->canCollapseOutside = [weak] {
        auto self = weak.lock();
        return !self || !(self->validation_ || self->session_->busy());
    };
    // Read before onChange is connected, so panelChanged() has a value to compare with and does
    // not mistake its first call for a change of the setting.
    lastReduced_ = controller_->reduceMotion();
    controller_->onChange = [weak] {
        if (auto self = weak.lock()) self->panelChanged();
    };
}

void AppDelegate::makeSettings() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    settings_ = parts_.makeSettings(parts_.preferences);
    settings_->changed = [weak] {
        if (auto self = weak.lock()) self->preferenceChanged();
    };
    settings_->connectMusic = [weak] {
        if (auto self = weak.lock()) self->session_->connectMusic();
    };
    auto& source = parts_.source;
    if (!source) return;
    source->onPlayersChanged = [weak] {
        auto self = weak.lock();
        if (self && self->settings_) self->settings_->refreshPlayers();
    };
    // The settings window holds the source weakly and so does not keep it alive; when the source
    // is gone the list is simply empty.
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
    // Fills the list now, as onPlayersChanged only brings later changes.
    settings_->refreshPlayers();
}

void AppDelegate::startServer() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    webRoot_ = commandLine_.webRoot(parts_.bundledWebRoot);
    server_ = std::make_unique<LocalWebServer>(webRoot_, main());
    // A failure can arrive in two ways: later through onFailure, or at once as the value start()
    // returns. Both end in loadFailed(), which acts on the first only.
    server_->onFailure = [weak](const std::string& failure) {
        if (auto self = weak.lock()) self->loadFailed(failure);
    };
    if (auto failure = server_->start([weak](std::uint16_t port) {
            if (auto self = weak.lock()) self->pageLoad(port);
        })) {
        loadFailed(*failure);
    }
}

void AppDelegate::pageLoad(std::uint16_t port) {
    if (phase_ == Phase::shutDown) return;
    // Stored before the load begins, because decidePolicy() checks addresses against port_ and
    // would otherwise judge the page's own address by the old port, 0 at first.
    port_ = port;
    web_->load("http://127.0.0.1:" + std::to_string(port) + "/companion/index.html", kLoadTimeout);
}

platform::NavigationPolicy AppDelegate::decidePolicy(const platform::NavigationAction& action) const {
    if (action.targetsNewWindow || !action.url) return platform::NavigationPolicy::cancel;
    return isPageAddress(*action.url, port_) ? platform::NavigationPolicy::allow
                                             : platform::NavigationPolicy::cancel;
}

void AppDelegate::applicationDidBecomeActive() {
    session_->refreshPermission();
    if (page_ == Page::loaded) publisher_.publish(true);
}

bool AppDelegate::applicationShouldHandleReopen() {
    if (controller_ && phase_ != Phase::shutDown) controller_->show();
    return true;
}

// Only the first failure counts, and none once a quit has begun. run_ and the exit status are set
// before the modal alert, so a second failure arriving while it is open returns at the guard
// instead of raising another.
void AppDelegate::loadFailed(const std::string& detail) {
    if (run_ == Run::loadFailed || isQuitting()) return;
    run_ = Run::loadFailed;
    exitStatus_ = 1;
    parts_.application.log("Local resources: " + detail);
    // An unattended run has nobody to click the alert away.
    if (!unattended_) {
        parts_.application.activateIgnoringOtherApps();
        parts_.alerts.runModal({kLoadFailedTitle, kLoadFailedText, {"Quit"}});
    }
    parts_.application.terminate();
}

void AppDelegate::readyDeadlinePassed() {
    // The timer has fired, so its id is dropped before anything else; shutdown(), which
    // loadFailed() may lead to, then has no spent timer to cancel.
    readyDeadline_.reset();
    if (handler_.validationStarted()) return;
    std::ostringstream detail;
    detail << "the page did not say ready within " << parts_.readyDeadline << " s";
    loadFailed(detail.str());
}

// -- The panel and the preferences ---------------------------------------------

void AppDelegate::panelChanged() {
    if (phase_ == Phase::shutDown) return;
    const bool reduced = controller_->reduceMotion();
    // The override answers one state of the reduce-motion setting. When that setting changes in
    // either direction the override is dropped, and the new state applies as it is.
    if (reduced != lastReduced_) {
        motionOverride_ = false;
        lastReduced_ = reduced;
    }
    updateMenu();
    publisher_.publish(true);
}

void AppDelegate::preferenceChanged() {
    if (!controller_ || phase_ == Phase::shutDown) return;
    session_->preferenceChanged();
    const auto display = parts_.preferences->displayID();
    // The position is reset only when the chosen display differs, so changing some other
    // preference leaves the capsule where the user put it. reposition() runs in both cases.
    if (controller_->selectedDisplayID != display) {
        controller_->selectedDisplayID = display;
        controller_->resetPosition();
    }
    controller_->reposition();
    publisher_.publish(true);
    updateMenu();
}

bool AppDelegate::effectivePause() const {
    // The qualified name is needed because this method hides the free function. Before there is a
    // panel, motion counts as not reduced.
    return velmora::effectivePause(parts_.preferences->visualPaused(), controller_ && controller_->reduceMotion(),
                                   motionOverride_);
}

void AppDelegate::toggleVisualPause() {
    if (isQuitting()) return;
    const bool reduced = reduceMotion();
    // Pause has two causes, the stored preference and reduced motion without an override, and one
    // toggle must lift both. With reduced motion on and nothing stored, paused is true: the first
    // toggle stores false and sets the override, so motion runs. The second finds paused false,
    // stores true and clears the override.
    const bool paused = parts_.preferences->visualPaused() || (reduced && !motionOverride_);
    parts_.preferences->set("visualPaused", !paused);
    motionOverride_ = paused && reduced;
    if (settings_) settings_->refresh();
    publisher_.publish(true);
    updateMenu();
}

// -- The page's requests -------------------------------------------------------

void AppDelegate::pageReady() {
    // Changed before publishing, so that pageLoaded() already answers true while the first state
    // goes out.
    page_ = Page::loaded;
    publisher_.publish(true);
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

bool AppDelegate::setPreference(const std::string& key, const Packet& value) {
    return parts_.preferences->set(key, value);
}

bool AppDelegate::reduceMotion() const {
    return controller_ && controller_->reduceMotion();
}

// setPreference() only stores a value; this call carries it on to the settings window, the
// session, the panel and the page.
void AppDelegate::preferenceApplied() {
    if (settings_) settings_->refresh();
    preferenceChanged();
}

void AppDelegate::snapshotUI() {
    platform::spawn(main(), snapshotTask());
}

platform::Task<> AppDelegate::snapshotTask() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    co_await platform::sleep(main(), 10.0);
    // The task does not keep the delegate alive. After each wait the weak pointer is tested first,
    // and the short circuit keeps the members after it from being read once the delegate is gone.
    if (!weak.lock() || phase_ == Phase::shutDown || !web_) co_return;
    std::function<void(std::function<void(std::optional<platform::Image>)>)> start =
        [web = web_](std::function<void(std::optional<platform::Image>)> done) {
            web->takeSnapshot(std::move(done));
        };
    auto snapshot = platform::completion<std::optional<platform::Image>>(main(), std::move(start));
    auto image = co_await snapshot;
    if (!weak.lock() || phase_ == Phase::shutDown || !image || !parts_.imaging) co_return;
    auto png = parts_.imaging->pngOfImage(*image);
    if (!png) co_return;
    publisher_.writer().write(parts_.support / "ui-preview.png", std::string(png->begin(), png->end()));
}

// -- The unattended runs ---------------------------------------------------------

void AppDelegate::runValidation() {
    platform::spawn(main(), SelfTest::run(weak_from_this()));
}

// The new panel shares the live one's preference store but has a web view of its own, so the
// running page is not disturbed. No onChange is connected: its changes do not reach
// panelChanged(). The caller owns it.
std::unique_ptr<FloatingPanelController> AppDelegate::freshController() const {
    auto fresh = parts_.makeController(std::make_shared<CompanionWebView>(parts_.makeWebView()),
                                       *parts_.preferences->store());
    fresh->selectedDisplayID = parts_.preferences->displayID();
    fresh->reposition();
    return fresh;
}

void AppDelegate::endRun(int status) {
    // run_ leaves open before the terminate request, because exitStatus() reports 1 for an
    // unattended run that is still open. After a failed load, endRun(0) changes neither run_ nor
    // the status 1.
    if (run_ == Run::open) run_ = Run::ended;
    if (exitStatus_ == 0) exitStatus_ = status;
    parts_.application.terminate();
}

void AppDelegate::runLiveCheck() {
    platform::spawn(main(), liveCheckTask());
}

platform::Task<> AppDelegate::liveCheckTask() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The check lives in the coroutine's frame and so survives the wait below. Its callbacks hold
    // the delegate weakly; without it the visual state is an empty object.
    LiveCheck check({
        main(),
        parts_.runtime.clock(),
        publisher_.writer().queue(),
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

// -- Termination -----------------------------------------------------------------

platform::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (phase_ == Phase::shutDown) return platform::TerminateReply::terminateNow;
    if (!parts_.capture->isActive()) {
        shutdown();
        return platform::TerminateReply::terminateNow;
    }
    // The final answer is now owed. deferredStop() and the timer below both lead to
    // finishTermination(), and whichever comes first gives it.
    phase_ = Phase::quitting;
    termination_ = Termination::stopping;
    publisher_.stop();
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
    // If the capture stops after 0.4 s, the reply goes out then, and the timer at 1.5 s returns
    // here. Shutdown comes before the reply because the application may end as soon as it has it.
    if (termination_ == Termination::replied) return;
    termination_ = Termination::replied;
    shutdown();
    parts_.application.replyToApplicationShouldTerminate(true);
}

void AppDelegate::applicationWillTerminate() {
    shutdown();
}

void AppDelegate::shutdown() {
    if (phase_ == Phase::shutDown) return;
    // Several paths through a quit lead here, so the phase is set first: a repeated call returns
    // above, and panel or preference callbacks set off by the teardown find shutDown and do
    // nothing.
    phase_ = Phase::shutDown;
    publisher_.stop();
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

// -- The status menu ---------------------------------------------------------------

void AppDelegate::updateMenu() {
    // There is no menu before launch has built it, nor when no status bar was given, so callers
    // need not check.
    if (statusMenu_) statusMenu_->updateMenu();
}

bool AppDelegate::panelVisible() const {
    return controller_ && controller_->panel().window().isVisible();
}

bool AppDelegate::panelExpanded() const {
    return controller_ && controller_->expanded();
}

void AppDelegate::showPanel() {
    if (controller_) controller_->show();
}

void AppDelegate::resetCapsulePosition() {
    if (controller_) controller_->resetPosition();
}

// Asks the application to end instead of calling shutdown(), so that applicationShouldTerminate()
// can still give a listening capture its time to stop.
void AppDelegate::quit() {
    parts_.application.terminate();
}

}  // namespace velmora
