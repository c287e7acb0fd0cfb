#pragma once

#include <map>
#include <memory>

#include "Velmora/platform/pointer.h"

namespace velmora::platform {

// A pointer the test moves and presses, and whose monitors it feeds.
class FakePointer final : public Pointer {
public:
    Subscription addGlobalMonitor(EventMask mask, std::function<void(const MouseEvent&)> handler) override {
        if (refuseGlobalMonitor) return {};
        auto id = next_++;
        globals_->emplace(id, Global{mask, std::move(handler)});
        return Subscription([g = std::weak_ptr(globals_), id] {
            if (auto globals = g.lock()) globals->erase(id);
        });
    }
    Subscription addLocalMonitor(EventMask mask, std::function<bool(const MouseEvent&)> handler) override {
        auto id = next_++;
        locals_->emplace(id, Local{mask, std::move(handler)});
        return Subscription([l = std::weak_ptr(locals_), id] {
            if (auto locals = l.lock()) locals->erase(id);
        });
    }
    bool locatesOutsideWindows() const override { return locatesOutside; }
    Point location() const override { return location_; }
    unsigned pressedMouseButtons() const override { return buttons_; }

    void moveTo(Point location) { location_ = location; }
    void setPressedButtons(unsigned buttons) { buttons_ = buttons; }

    // An event in another application's window, at the pointer's location.
    void emitGlobal(EventType type) {
        MouseEvent event;
        event.type = type;
        event.locationInWindow = location_;
        // A handler may add or drop monitors while this runs. Walking a copy keeps the iteration
        // valid and the running handler alive; the count check skips a monitor erased by an
        // earlier handler, and one added meanwhile waits for the next event.
        auto copy = *globals_;
        for (auto& [id, g] : copy) {
            if (matches(g.mask, type) && globals_->count(id)) g.handler(event);
        }
    }
    // An event of one of our windows through the local monitors; false when
    // one swallowed it.
    bool emitLocal(const MouseEvent& event) {
        auto copy = *locals_;
        // Ids rise with registration, so the oldest monitor sees the event first: if monitor 1
        // returns false, monitor 2 is not called.
        for (auto& [id, l] : copy) {
            if (matches(l.mask, event.type) && locals_->count(id) && !l.handler(event)) return false;
        }
        return true;
    }

    std::size_t globalMonitorCount() const { return globals_->size(); }
    std::size_t localMonitorCount() const { return locals_->size(); }
    bool refuseGlobalMonitor = false;
    // False: a Wayland desktop, which tells nothing of the pointer outside
    // our windows.
    bool locatesOutside = true;

private:
    struct Global {
        EventMask mask;
        std::function<void(const MouseEvent&)> handler;
    };
    struct Local {
        EventMask mask;
        std::function<bool(const MouseEvent&)> handler;
    };
    std::shared_ptr<std::map<std::uint64_t, Global>> globals_ =
        std::make_shared<std::map<std::uint64_t, Global>>();
    std::shared_ptr<std::map<std::uint64_t, Local>> locals_ =
        std::make_shared<std::map<std::uint64_t, Local>>();
    std::uint64_t next_ = 1;
    Point location_;
    unsigned buttons_ = 0;
};

}  // namespace velmora::platform
