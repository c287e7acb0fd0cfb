#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "Velmora/platform/linux/runtime/glib_main_thread.h"
#include "tests/support/waits.h"

namespace velmora::testing {

// A test on the session's display with the GTK main loop as its main thread.
// Every wait is bounded by `patience`, which only a hang ever reaches; waits
// and pauses stretch for slow builds (waits.h).
class GtkTest : public ::testing::Test {
protected:
    static constexpr double patience = 30.0;

    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run inside scripts/desktop-session";
    }

    GtkTest() : main(std::make_unique<platform::GLibMainThread>()) {}

    bool waitFor(const std::function<bool()>& done, double seconds = patience) {
        return main->runUntil(done, waits::scaled(seconds));
    }
    // Runs the loop for a while, for things that must not happen.
    void settle(double seconds) {
        main->runUntil([] { return false; }, waits::scaled(seconds));
    }

    std::unique_ptr<platform::GLibMainThread> main;
};

}  // namespace velmora::testing
