/*
 * Tracks the media players on the session bus and talks to them. A worker thread subscribes to bus
 * signals, lists the names already taken, and asks their owners for process id, identity and
 * playback status; the answers fill the `players` map, and changes are posted to observers on the
 * main thread. Other threads read that map under `mutex`, the first question waiting briefly for
 * the initial listing. Reading state or position and sending a command find the owner in the map,
 * then make a blocking call outside the lock. Destruction cancels pending calls and runs their
 * callbacks before Impl goes.
 */
#include "Velmora/platform/linux/media/gdbus_media_players.h"

#include "Velmora/platform/linux/bus/gdbus_session.h"
#include "Velmora/platform/linux/runtime/glib_ownership.h"
#include "Velmora/platform/linux/runtime/glib_worker.h"

#include <gio/gio.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace velmora::platform {

namespace {

using glib::VariantPtr;

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// Caps how long a caller is held up, apart from the listing timeout given to the calls themselves:
// with a five-second listing timeout the first question still returns after one second, with what
// has arrived.
constexpr auto kFirstListingWait = std::chrono::milliseconds(1000);

bool isPlayerName(std::string_view name) {
    return name.size() > kMediaPlayerBusPrefix.size() &&
           name.substr(0, kMediaPlayerBusPrefix.size()) == kMediaPlayerBusPrefix;
}

int milliseconds(double seconds) {
    // Gives a GDBus timeout from 1 to 600000 ms. Rounding up keeps a tiny wait from becoming 0:
    // 0.0002 s gives 1 ms, 1.5 s gives 1500, 700 s is cut to 600000. The negated test also catches
    // NaN, and zero and negative values become 1, since GDBus reads -1 as its own default timeout.
    if (!(seconds > 0)) return 1;
    return static_cast<int>(std::min(std::ceil(seconds * 1000.0), 600'000.0));
}

MediaPlayerStatus statusOf(const GError* error) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return MediaPlayerStatus::timedOut;
    // Service unknown, no owner and disconnected come to the same for a caller: nobody can be
    // reached. An error raised by the player itself falls through to `error`, which callSync()
    // relies on to pass on its words.
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED)) {
        return MediaPlayerStatus::notOwned;
    }
    return MediaPlayerStatus::error;
}

std::optional<std::string> stringIn(GVariant* value) {
    if (value == nullptr) return std::nullopt;
    // Object paths count as text too, because `mpris:trackid` may come as either type. A value of
    // another type reads as missing, as g_variant_get_string() must not be called on it.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        return std::string(g_variant_get_string(value, nullptr));
    }
    return std::nullopt;
}

// Players differ in the integer type they give lengths and positions.
std::optional<std::int64_t> integerIn(GVariant* value) {
    if (value == nullptr) return std::nullopt;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64)) {
        guint64 v = g_variant_get_uint64(value);
        // A value above INT64_MAX would turn negative in the cast, so it counts as missing.
        if (v > static_cast<guint64>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) {
        double v = g_variant_get_double(value);
        // The bound stays below 2^63, about 9.22e18, so the cast cannot overflow; NaN and infinity
        // are refused first. The fraction is cut off: 1500.7 gives 1500.
        if (!std::isfinite(v) || std::fabs(v) > 9.0e18) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

bool booleanIn(GVariant* value) {
    return value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
           g_variant_get_boolean(value);
}

// Looks `key` up in an a{sv}; the value unboxed, or null. Owned by the caller.
GVariant* lookup(GVariant* dictionary, const char* key) {
    if (dictionary == nullptr || !g_variant_is_of_type(dictionary, G_VARIANT_TYPE_VARDICT)) return nullptr;
    return g_variant_lookup_value(dictionary, key, nullptr);
}

MediaPlayerMetadata metadataFrom(GVariant* metadata) {
    MediaPlayerMetadata result;
    if (metadata == nullptr || !g_variant_is_of_type(metadata, G_VARIANT_TYPE_VARDICT)) return result;
    VariantPtr title(lookup(metadata, "xesam:title"));
    result.title = stringIn(title.get());
    VariantPtr artist(lookup(metadata, "xesam:artist"));
    if (artist && g_variant_is_of_type(artist.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize n = 0;
        const gchar** names = g_variant_get_strv(artist.get(), &n);
        for (gsize i = 0; i < n; ++i) result.artists.emplace_back(names[i]);
        // g_variant_get_strv() allocates the array alone; the strings belong to `artist` and were
        // copied above, so g_free() and not g_strfreev().
        g_free(names);
    } else if (auto one = stringIn(artist.get())) {
        // Some players give a single string where a list belongs.
        result.artists.push_back(*one);
    }
    VariantPtr album(lookup(metadata, "xesam:album"));
    result.album = stringIn(album.get());
    VariantPtr length(lookup(metadata, "mpris:length"));
    result.lengthMicros = integerIn(length.get());
    VariantPtr art(lookup(metadata, "mpris:artUrl"));
    result.artUrl = stringIn(art.get());
    VariantPtr track(lookup(metadata, "mpris:trackid"));
    result.trackId = stringIn(track.get());
    return result;
}

// A missing status becomes an empty string and a missing flag false, so a player that does not
// state an ability is taken not to have it.
MediaPlayerState stateFrom(GVariant* properties) {
    MediaPlayerState state;
    VariantPtr status(lookup(properties, "PlaybackStatus"));
    state.playbackStatus = stringIn(status.get()).value_or("");
    VariantPtr metadata(lookup(properties, "Metadata"));
    state.metadata = metadataFrom(metadata.get());
    VariantPtr position(lookup(properties, "Position"));
    state.positionMicros = integerIn(position.get());
    auto flag = [&](const char* name) {
        VariantPtr value(lookup(properties, name));
        return booleanIn(value.get());
    };
    state.canPlay = flag("CanPlay");
    state.canPause = flag("CanPause");
    state.canGoNext = flag("CanGoNext");
    state.canGoPrevious = flag("CanGoPrevious");
    state.canControl = flag("CanControl");
    return state;
}

const char* methodOf(MediaPlayerCommand command) {
    switch (command) {
        case MediaPlayerCommand::playPause:
            return "PlayPause";
        case MediaPlayerCommand::next:
            return "Next";
        case MediaPlayerCommand::previous:
            return "Previous";
    }
    return "PlayPause";
}

}  // namespace

// Bus callbacks get a raw pointer to this, so it must outlive the outstanding calls and the
// subscriptions; stop() sees to that.
struct GdbusMediaPlayers::Impl {
    struct Player {
        MediaPlayerInfo info;
        // Bumped on every owner change: replies for an owner that has gone
        // since are dropped.
        std::uint64_t generation = 0;
        // Starts at three and drops with each reply for the current owner, failed ones included;
        // at zero the player is listed.
        int pendingReplies = 0;
        bool listed = false;  // its details have arrived (or timed out)
    };

    // The observers live on the main thread; what is posted there finds
    // them through this and does nothing once they are gone.
    struct Observers {
        ObserverList<const MediaPlayerChange&> list;
    };

    MainThread& main;
    int listingTimeoutMs;
    std::shared_ptr<Observers> observers = std::make_shared<Observers>();

    GCancellable* cancellable = g_cancellable_new();
    GlibWorker worker;

    // Guards `settled`, `waited`, `bus`, `players` and `sequence`. Callbacks release it before
    // notifying or asking on; it is not recursive, and maybeSettle() takes it again.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool settled = false;         // the first listing is complete (or impossible)
    mutable bool waited = false;  // someone has waited for it already
    GDBusConnection* bus = nullptr;
    std::map<std::string, Player, std::less<>> players;  // by bus name
    std::uint64_t sequence = 0;                          // the playback order counter

    // Worker thread only.
    guint ownerSubscription = 0;
    guint propertiesSubscription = 0;
    guint seekedSubscription = 0;
    int outstanding = 0;  // asynchronous calls not yet finished
    int listingLeft = 0;  // first-listing owners not yet asked about

    Impl(MainThread& mainThread, double listingTimeout)
        : main(mainThread), listingTimeoutMs(milliseconds(listingTimeout)) {
        // Started in the body, when the members declared after `worker` exist as well: start() may
        // run on the other thread at once.
        worker.start([this] { start(); }, [this] { stop(); });
    }

    ~Impl() {
        // Stopped by hand and first: `worker` is declared before the mutex and the map, so its own
        // destructor would run after theirs, and stop() still needs the cancellable and the bus.
        worker.stop();
        g_object_unref(cancellable);
        if (bus != nullptr) g_object_unref(bus);
    }

    void invoke(std::function<void()> work) { worker.invoke(std::move(work)); }

    // Any thread.
    void notify(MediaPlayerChange::Kind kind, std::string busName) {
        // Notices carry the name and kind alone. Changes to the map are made before the post, so
        // an observer that then calls players() finds that change or something newer.
        main.post([weak = std::weak_ptr<Observers>(observers), kind, busName = std::move(busName)] {
            if (auto alive = weak.lock()) alive->list.notify(MediaPlayerChange{kind, busName});
        });
    }

    void settle() {
        std::lock_guard lock(mutex);
        settled = true;
        changed.notify_all();
    }

    // Worker thread.
    void start() {
        GDBusConnection* connection = gdbus::openSessionBus().release();
        if (connection == nullptr) {
            // Without a bus the listing is over, so the first question need not wait out its
            // second.
            settle();
            return;
        }
        {
            std::lock_guard lock(mutex);
            bus = connection;
        }
        // GDBus delivers signals in the thread-default context of the thread that subscribes, so
        // these calls belong here. The namespace match takes org.mpris.MediaPlayer2 itself and
        // names below it, such as org.mpris.MediaPlayer2.foo; onOwnerChanged() sorts them with
        // isPlayerName().
        ownerSubscription = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            "org.mpris.MediaPlayer2", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, &Impl::onOwnerChanged, this,
            nullptr);
        // No sender is given, since players are not known in advance; the handler drops senders
        // that own no player name.
        propertiesSubscription = g_dbus_connection_signal_subscribe(
            bus, nullptr, kPropertiesInterface, "PropertiesChanged", kObjectPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Impl::onPropertiesChanged, this, nullptr);
        seekedSubscription =
            g_dbus_connection_signal_subscribe(bus, nullptr, kPlayerInterface, "Seeked", kObjectPath, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, &Impl::onSeeked, this, nullptr);
        // The names already taken, after subscribing: a player that comes
        // in between is seen twice, which the generations absorb.
        ++outstanding;
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                               listingTimeoutMs, cancellable, &Impl::onListNames, this);
    }

    // Worker thread: the loop has ended; the calls still out end cancelled.
    void stop() {
        // Cancelled calls still run their callbacks, which free their questions and count
        // `outstanding` down. The loop below iterates the context until that is zero, because the
        // callbacks hold pointers to this Impl.
        g_cancellable_cancel(cancellable);
        while (outstanding > 0) g_main_context_iteration(worker.context(), TRUE);
        if (bus != nullptr) {
            for (guint id : {ownerSubscription, propertiesSubscription, seekedSubscription}) {
                if (id != 0) g_dbus_connection_signal_unsubscribe(bus, id);
            }
        }
        while (g_main_context_iteration(worker.context(), FALSE)) {
        }
    }

    static void onListNames(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        --self->outstanding;
        // Without the listing there are no players to ask about; why does not matter.
        VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        if (!reply) {
            self->settle();
            return;
        }
        GVariantIter* names = nullptr;
        g_variant_get(reply.get(), "(as)", &names);
        const gchar* name = nullptr;
        std::vector<std::string> found;
        while (g_variant_iter_next(names, "&s", &name)) {
            if (isPlayerName(name)) found.emplace_back(name);
        }
        g_variant_iter_free(names);
        reply.reset();
        // With nothing to ask, listedOne() would not be called and nothing would settle the
        // listing. Once stop() has cancelled, no new round of questions begins.
        if (found.empty() || g_cancellable_is_cancelled(self->cancellable)) {
            self->settle();
            return;
        }
        // Set in full before the first question. With two names found it goes 2, 1, 0 as the
        // answers come, and the last one calls maybeSettle().
        self->listingLeft = static_cast<int>(found.size());
        for (const auto& player : found) self->askOwner(player);
    }

    struct OwnerQuestion {
        Impl* impl;
        std::string name;
    };

    void askOwner(const std::string& name) {
        ++outstanding;
        g_dbus_connection_call(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
            g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
            listingTimeoutMs, cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<OwnerQuestion> question(static_cast<OwnerQuestion*>(data));
                Impl* self = question->impl;
                --self->outstanding;
                // A name whose owner has gone meanwhile is simply not listed.
                VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
                if (reply) {
                    const gchar* owner = nullptr;
                    g_variant_get(reply.get(), "(&s)", &owner);
                    self->ownerIs(question->name, owner, true);
                }
                // After ownerIs(), so that the player is already in the map, unlisted, when
                // maybeSettle() looks; the other way round the listing could settle without it. A
                // failed question counts as well, or the listing would stay open.
                self->listedOne();
            },
            new OwnerQuestion{this, name});
    }

    // Worker thread: one owner of the first listing has been asked about
    // (its details may still be on their way).
    void listedOne() {
        if (listingLeft > 0 && --listingLeft == 0) maybeSettle();
    }

    // Worker thread: the first listing is complete when every owner found
    // in it has been asked and answered.
    void maybeSettle() {
        // Two conditions must hold: the owners found have been asked about, and no player in the
        // map still lacks its details. A player that came by signal meanwhile holds the listing up
        // too.
        if (listingLeft > 0) return;
        std::lock_guard lock(mutex);
        if (settled) return;
        for (const auto& [name, player] : players) {
            if (!player.listed) return;
        }
        settled = true;
        changed.notify_all();
    }

    static void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const gchar* name = nullptr;
        const gchar* oldOwner = nullptr;
        const gchar* newOwner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
        if (!isPlayerName(name)) return;
        self->ownerIs(name, newOwner, false);
    }

    // Worker thread: `owner` (empty: nobody) owns `name` now.
    void ownerIs(const std::string& name, const std::string& owner, bool fromListing) {
        std::uint64_t generation = 0;
        bool vanished = false;
        {
            std::lock_guard lock(mutex);
            auto it = players.find(name);
            if (owner.empty()) {
                if (it == players.end()) return;
                // Read before the entry is erased; a player still waiting for its details goes
                // without a notice.
                vanished = it->second.listed;
                players.erase(it);
            } else {
                // The listing and a signal can both report one arrival; the second finds the same
                // unique name and asks nothing again.
                if (it != players.end() && it->second.info.uniqueName == owner) return;
                // A listing answer that comes after a signal has told of a
                // newer owner must not replace it.
                if (fromListing && it != players.end()) return;
                Player& player = players[name];
                player.info = MediaPlayerInfo{};
                player.info.busName = name;
                player.info.uniqueName = owner;
                player.listed = false;
                // In a direct handover the entry stays, so the number goes on from 1 to 2 and
                // answers for the first owner, marked 1, are dropped in onDetail().
                generation = ++player.generation;
                player.pendingReplies = 3;
            }
        }
        if (vanished) notify(MediaPlayerChange::Kind::vanished, name);
        if (owner.empty()) {
            // The name that went may have been the last one keeping the first listing open.
            maybeSettle();
            return;
        }
        askDetails(name, owner, generation);
    }

    // What a reply about a player answers.
    enum class Detail { pid, identity, status, statusAgain };

    struct DetailQuestion {
        Impl* impl;
        std::string name;
        std::uint64_t generation;
        Detail which;
    };

    // Counts the call as outstanding and ties the answer to name and generation. The callers pass
    // the owner's unique name as destination, so a successor on the same bus name cannot answer in
    // its place; onDetail() takes over the question and frees it.
    void ask(Detail which, const std::string& name, std::uint64_t generation, const char* destination,
             const char* path, const char* interface, const char* method, GVariant* parameters,
             const GVariantType* replyType) {
        ++outstanding;
        g_dbus_connection_call(bus, destination, path, interface, method, parameters, replyType,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, listingTimeoutMs, cancellable,
                               &Impl::onDetail, new DetailQuestion{this, name, generation, which});
    }

    void askStatus(Detail which, const std::string& name, const std::string& owner,
                   std::uint64_t generation) {
        ask(which, name, generation, owner.c_str(), kObjectPath, kPropertiesInterface, "Get",
            g_variant_new("(ss)", kPlayerInterface, "PlaybackStatus"), G_VARIANT_TYPE("(v)"));
    }

    void askDetails(const std::string& name, const std::string& owner, std::uint64_t generation) {
        ++outstanding;
        gdbus::askBusNamePid(bus, owner, listingTimeoutMs, cancellable, &Impl::onDetail,
                             new DetailQuestion{this, name, generation, Detail::pid});
        ask(Detail::identity, name, generation, owner.c_str(), kObjectPath, kPropertiesInterface, "GetAll",
            g_variant_new("(s)", kRootInterface), G_VARIANT_TYPE("(a{sv})"));
        askStatus(Detail::status, name, owner, generation);
    }

    // Common end of the three detail questions and of a repeated status question. Counting down
    // comes before the early return, or stop() would wait for ever; the notice and maybeSettle()
    // come after the lock is released.
    static void onDetail(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<DetailQuestion> question(static_cast<DetailQuestion*>(data));
        Impl* self = question->impl;
        --self->outstanding;
        // A question the player (or the bus) could not answer leaves its
        // detail as it was.
        std::optional<int> pid;
        VariantPtr reply;
        if (question->which == Detail::pid) {
            pid = gdbus::busNamePidFinish(G_DBUS_CONNECTION(source), result);
        } else {
            reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        }
        bool appeared = false;
        {
            std::lock_guard lock(self->mutex);
            auto it = self->players.find(question->name);
            if (it == self->players.end() || it->second.generation != question->generation) return;
            Player& player = it->second;
            if (pid) {
                player.info.pid = static_cast<std::int32_t>(*pid);
            } else if (reply) {
                if (question->which == Detail::identity) {
                    VariantPtr properties(g_variant_get_child_value(reply.get(), 0));
                    VariantPtr identity(lookup(properties.get(), "Identity"));
                    player.info.identity = stringIn(identity.get()).value_or("");
                    VariantPtr entry(lookup(properties.get(), "DesktopEntry"));
                    player.info.desktopEntry = stringIn(entry.get()).value_or("");
                } else {
                    VariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
                    VariantPtr status(g_variant_get_variant(boxed.get()));
                    self->setStatus(player, stringIn(status.get()).value_or(""));
                }
            }
            // Failed answers count too, so a player that is slow or lacks a property is still
            // listed, with what is known: 3, 2, 1, 0. A repeated status question is not one of the
            // three and must not lower the count.
            if (question->which != Detail::statusAgain && --player.pendingReplies == 0) {
                player.listed = true;
                appeared = true;
            }
        }
        if (question->which == Detail::statusAgain) {
            self->notify(MediaPlayerChange::Kind::properties, question->name);
        } else if (appeared) {
            self->notify(MediaPlayerChange::Kind::appeared, question->name);
            self->maybeSettle();
        }
    }

    // Under the lock.
    void setStatus(Player& player, const std::string& status) {
        // Changes into and out of "Playing" are numbered by one counter shared by the players, so
        // their order can be compared. If A starts, B starts and A pauses, A has started 1 and
        // stopped 3, B started 2. Repeating a status, or going from "Paused" to "Stopped", takes
        // no number.
        const bool wasPlaying = player.info.playbackStatus == "Playing";
        const bool playing = status == "Playing";
        if (playing && !wasPlaying) player.info.startedPlaying = ++sequence;
        if (wasPlaying && !playing) player.info.stoppedPlaying = ++sequence;
        player.info.playbackStatus = status;
    }

    // Worker thread: the bus names `sender` owns.
    std::vector<std::string> namesOf(const gchar* sender) {
        // Signals come from a connection's unique name, while the map is keyed by bus name; one
        // connection may own several, hence a list. The copies stay valid once the lock is
        // released.
        std::vector<std::string> names;
        if (sender == nullptr) return names;
        std::lock_guard lock(mutex);
        for (const auto& [name, player] : players) {
            if (player.info.uniqueName == sender) names.push_back(name);
        }
        return names;
    }

    static void onPropertiesChanged(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                    const gchar*, GVariant* parameters, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Signals from other connections reach this too, and g_variant_get() needs the exact type.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        const gchar* interface = nullptr;
        GVariant* changedProperties = nullptr;
        const gchar** invalidated = nullptr;
        // The interface and the invalidated names are borrowed from `parameters`; the dictionary
        // comes as a new reference, which `properties` releases, and of the name list the array
        // alone is freed.
        g_variant_get(parameters, "(&s@a{sv}^a&s)", &interface, &changedProperties, &invalidated);
        VariantPtr properties(changedProperties);
        bool statusInvalidated = false;
        for (const gchar** name = invalidated; name != nullptr && *name != nullptr; ++name) {
            statusInvalidated = statusInvalidated || std::string_view(*name) == "PlaybackStatus";
        }
        g_free(invalidated);
        std::string which(interface);
        if (which != kPlayerInterface && which != kRootInterface) return;
        auto names = self->namesOf(sender);
        if (names.empty()) return;
        // A player may only say that its status changed: it is asked for
        // the new one, and reported once that has come.
        std::vector<std::pair<std::string, std::uint64_t>> askAgain;
        {
            std::lock_guard lock(self->mutex);
            for (const auto& name : names) {
                auto it = self->players.find(name);
                if (it == self->players.end()) continue;
                Player& player = it->second;
                if (which == kPlayerInterface) {
                    VariantPtr status(lookup(properties.get(), "PlaybackStatus"));
                    // A value in the signal is used directly; the question is needed when the name
                    // is listed as invalidated without one.
                    if (auto text = stringIn(status.get())) {
                        self->setStatus(player, *text);
                    } else if (statusInvalidated) {
                        askAgain.emplace_back(name, player.generation);
                    }
                } else {
                    // Unlike the first answer, a missing or mistyped text here means no change, so
                    // the known one stays.
                    VariantPtr identity(lookup(properties.get(), "Identity"));
                    if (auto text = stringIn(identity.get())) player.info.identity = *text;
                    VariantPtr entry(lookup(properties.get(), "DesktopEntry"));
                    if (auto text = stringIn(entry.get())) player.info.desktopEntry = *text;
                }
            }
        }
        for (const auto& [name, generation] : askAgain)
            self->askStatus(Detail::statusAgain, name, sender, generation);
        for (auto& name : names) self->notify(MediaPlayerChange::Kind::properties, std::move(name));
    }

    static void onSeeked(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                         GVariant*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The new position is not kept; observers that want it call position().
        for (auto& name : self->namesOf(sender))
            self->notify(MediaPlayerChange::Kind::properties, std::move(name));
    }

    // Any thread, under the lock: the first question waits for the first
    // listing; the others answer with what is known, so that a bus that does
    // not answer stalls nobody twice.
    void awaitListing(std::unique_lock<std::mutex>& lock) const {
        if (waited) return;
        // Waiting releases the lock, so the worker can fill the map meanwhile. `waited` is set
        // after the wait, even a fruitless one; callers that come during it wait as well.
        changed.wait_for(lock, kFirstListingWait, [&] { return settled; });
        waited = true;
    }

    // Any thread: the bus and the current owner of `name`, after the first
    // listing; no bus or no owner gives nullptr.
    GDBusConnection* ownerOf(std::string_view name, std::string& owner) const {
        std::unique_lock lock(mutex);
        awaitListing(lock);
        if (bus == nullptr) return nullptr;
        auto it = players.find(name);
        if (it == players.end()) return nullptr;
        owner = it->second.info.uniqueName;
        return G_DBUS_CONNECTION(g_object_ref(bus));
    }

    // Any thread but the worker's: one method call, waited for.
    static VariantPtr callSync(GDBusConnection* connection, const std::string& owner, const char* interface,
                               const char* method, GVariant* parameters, const GVariantType* replyType,
                               double timeout, MediaPlayerStatus& status, std::string* refusal = nullptr) {
        glib::ErrorHolder error;
        VariantPtr reply(g_dbus_connection_call_sync(
            connection, owner.c_str(), kObjectPath, interface, method, parameters, replyType,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, milliseconds(timeout), nullptr, error.out()));
        // Uses up the reference that ownerOf() took for the caller, on failure too; the connection
        // must not be touched through it afterwards.
        g_object_unref(connection);
        status = reply ? MediaPlayerStatus::ok : statusOf(error.get());
        // Only the player's own error carries its words; the bus's errors
        // (time-outs, a name without owner) are told by the status.
        if (refusal != nullptr && status == MediaPlayerStatus::error &&
            g_dbus_error_is_remote_error(error.get())) {
            // Takes off the prefix GDBus adds: "GDBus.Error:org.example.Failed: No track" becomes
            // "No track".
            g_dbus_error_strip_remote_error(error.get());
            *refusal = error.message();
        }
        return reply;
    }
};

GdbusMediaPlayers::GdbusMediaPlayers(MainThread& main, double listingTimeout)
    : impl_(std::make_unique<Impl>(main, listingTimeout)) {}

// Defined here, where Impl is complete, as the unique_ptr needs to delete it.
GdbusMediaPlayers::~GdbusMediaPlayers() = default;

// Players still waiting for their details are left out; they show up here by the time their
// `appeared` notice is posted.
std::vector<MediaPlayerInfo> GdbusMediaPlayers::players() const {
    std::unique_lock lock(impl_->mutex);
    impl_->awaitListing(lock);
    std::vector<MediaPlayerInfo> result;
    for (const auto& [name, player] : impl_->players) {
        if (player.listed) result.push_back(player.info);
    }
    return result;
}

// Asks the player anew and uses the map just to find the owner. A failed call returns its status
// with an empty state; no bus counts as not owned.
MediaPlayerReading GdbusMediaPlayers::read(std::string_view busName, double timeout) {
    std::string owner;
    GDBusConnection* connection = impl_->ownerOf(busName, owner);
    if (connection == nullptr) return {MediaPlayerStatus::notOwned, {}};
    MediaPlayerReading reading;
    auto reply = Impl::callSync(connection, owner, kPropertiesInterface, "GetAll",
                                g_variant_new("(s)", kPlayerInterface), G_VARIANT_TYPE("(a{sv})"), timeout,
                                reading.status);
    if (!reply) return reading;
    VariantPtr properties(g_variant_get_child_value(reply.get(), 0));
    reading.state = stateFrom(properties.get());
    return reading;
}

std::optional<std::int64_t> GdbusMediaPlayers::position(std::string_view busName, double timeout) {
    std::string owner;
    GDBusConnection* connection = impl_->ownerOf(busName, owner);
    if (connection == nullptr) return std::nullopt;
    MediaPlayerStatus status;
    auto reply = Impl::callSync(connection, owner, kPropertiesInterface, "Get",
                                g_variant_new("(ss)", kPlayerInterface, "Position"), G_VARIANT_TYPE("(v)"),
                                timeout, status);
    if (!reply) return std::nullopt;
    // The reply is a tuple holding a variant: child 0 is the box, and what is in it is the value.
    VariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
    VariantPtr value(g_variant_get_variant(boxed.get()));
    return integerIn(value.get());
}

MediaPlayerStatus GdbusMediaPlayers::command(const MediaPlayerInfo& player, MediaPlayerCommand command,
                                             double timeout, std::string* refusal) {
    std::string owner;
    GDBusConnection* connection = impl_->ownerOf(player.busName, owner);
    if (connection == nullptr) return MediaPlayerStatus::notOwned;
    // The name may have passed to another process since the caller got `player`; the command was
    // meant for the old owner, so it is not sent.
    if (owner != player.uniqueName) {
        // callSync() is not reached, so the reference is dropped here.
        g_object_unref(connection);
        return MediaPlayerStatus::notOwned;
    }
    MediaPlayerStatus status;
    Impl::callSync(connection, owner, kPlayerInterface, methodOf(command), nullptr, nullptr, timeout, status,
                   refusal);
    return status;
}

// Belongs on the main thread, where notify() walks the same list.
Subscription GdbusMediaPlayers::observe(std::function<void(const MediaPlayerChange&)> changed) {
    return impl_->observers->list.add(std::move(changed));
}

}  // namespace velmora::platform
