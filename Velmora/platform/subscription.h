#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace velmora::platform {

// The handle of an installed observer or monitor. Dropping it, or calling
// `cancel`, removes what it stands for; an empty handle (the platform refused
// to install it) stands for nothing. Main thread only.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ~Subscription() { cancel(); }

    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void cancel() {
        if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
    }
    explicit operator bool() const { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

// Observers of one kind of notification. An observer may remove itself or
// others, or add new ones, while it is being notified: each notification
// reaches the observers present when it began that are still present when
// their turn comes. The subscriptions stay harmless after the list is gone.
template <class... Args>
class ObserverList {
public:
    using Observer = std::function<void(Args...)>;

    Subscription add(Observer observer) {
        auto id = state_->next++;
        state_->observers.emplace(id, std::make_shared<Observer>(std::move(observer)));
        return Subscription([weak = std::weak_ptr<State>(state_), id] {
            if (auto state = weak.lock()) state->observers.erase(id);
        });
    }

    void notify(Args... args) const {
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> present(state_->observers.begin(),
                                                                                 state_->observers.end());
        for (auto& [id, observer] : present) {
            if (state_->observers.count(id) != 0) (*observer)(args...);
        }
    }

    bool empty() const { return state_->observers.empty(); }
    std::size_t size() const { return state_->observers.size(); }

private:
    struct State {
        std::uint64_t next = 1;
        std::map<std::uint64_t, std::shared_ptr<Observer>> observers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmora::platform
