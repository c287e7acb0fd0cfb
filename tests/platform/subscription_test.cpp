/*
 * Exercises ObserverList and the Subscription handles its add() returns, with observers that
 * change the list during notify() and handles that are dropped, moved, cancelled twice or kept
 * longer than the list.
 */
#include "Velmora/platform/subscription.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {
namespace {

TEST(ObserverListTest, ObserversMayRemoveAndAddOthersWhileBeingNotified) {
    ObserverList<int> list;
    std::vector<std::string> calls;
    Subscription second;
    std::optional<Subscription> added;
    // The lambda captures second and added by reference, so it can act on handles that are filled
    // in later.
    Subscription first = list.add([&](int n) {
        calls.push_back("first " + std::to_string(n));
        second.cancel();  // not called any more in this round
        // An observer added during round 1 is first called in round 2, and the check keeps round 2
        // from adding another.
        if (!added) added = list.add([&](int m) { calls.push_back("added " + std::to_string(m)); });
    });
    second = list.add([&](int n) { calls.push_back("second " + std::to_string(n)); });
    list.notify(1);
    list.notify(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "first 2", "added 2"}));
}

TEST(ObserverListTest, ASubscriptionRemovesItsObserverOnceAndOutlivesItsList) {
    int calls = 0;
    Subscription kept;
    {
        ObserverList<> list;
        kept = list.add([&] { ++calls; });
        {
            // Leaves scope before notify(), so its 10 is never counted.
            Subscription dropped = list.add([&] { calls += 10; });
        }
        list.notify();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(list.size(), 1u);
        Subscription moved = std::move(kept);
        EXPECT_FALSE(kept);
        EXPECT_TRUE(moved);
        moved.cancel();
        moved.cancel();
        EXPECT_TRUE(list.empty());
        // Gives the moved-from handle a live observer again, still held when the list is
        // destroyed.
        kept = list.add([&] { ++calls; });
    }
    kept.cancel();  // the list is gone: nothing happens
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velmora::platform
