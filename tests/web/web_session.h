/*
 * Gives each test a live browser view in a window, fed by a local HTTP server, and gathers what
 * the page sends back. SetUp starts the server before the view, then connects the view's message
 * and load-failure callbacks to two shared lists, and last puts the view through its clipping
 * container into the window. A test then loads an address, waits for the page's "ready" messages
 * and reads those lists or evaluates scripts. Page answers arrive asynchronously, so the helpers
 * wait for a condition instead of returning at once.
 */
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/platform/linux/web/gtk_web_clipping_container.h"
#include "Velmora/platform/linux/web/webkit_view.h"
#include "Velmora/server/local_web_server.h"
#include "tests/support/gtk_test.h"

namespace velmora::testing {

// A real web view in a real window on the session's display, its page served
// by LocalWebServer from tests/web/pages.
class WebSession : public GtkTest {
protected:
    void SetUp() override {
        server = startServer();
        // startServer overwrites serverPort at each call, so the first port is copied here;
        // address() keeps using it after a test has started a second server.
        port = serverPort;
        std::string failure;
        web = platform::WebKitView::create(VELMORA_WEB_EXTENSION_DIR, failure);
        ASSERT_TRUE(web) << failure;
        web->addScriptMessageHandler("native",
                                     [this](const platform::ScriptMessage& m) { messages.push_back(m); });
        web->onProvisionalNavigationFailed = [this](const std::string& d) { failures.push_back(d); };

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
        gtk_widget_set_size_request(window, kWidth, kHeight);
        gtk_window_move(GTK_WINDOW(window), 0, 0);
        gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
        clip.setWebView(*web);
        web->setFrame({0, 0, kWidth, kHeight});
        gtk_container_add(GTK_CONTAINER(window), clip.widget());
        gtk_widget_show_all(window);
    }

    void TearDown() override {
        // The view goes first, while the window and the servers it uses still exist. The window is
        // null when SetUp stopped at a failed create, because the fatal assertion returns before
        // the window is made.
        web.reset();
        if (window) gtk_widget_destroy(window);
        servers.clear();
    }

    // One more server over the same pages; its port is `serverPort` after.
    LocalWebServer* startServer() {
        auto added = std::make_unique<LocalWebServer>(TESTS_WEB_PAGES, *main);
        std::optional<std::uint16_t> ready;
        auto failure = added->start([&](std::uint16_t p) { ready = p; });
        EXPECT_FALSE(failure) << *failure;
        EXPECT_TRUE(waitFor([&] { return ready.has_value(); }));
        serverPort = ready.value_or(0);
        // The list owns the server until TearDown. The returned pointer stays valid when the list
        // grows, since only the unique_ptr moves, not the server.
        servers.push_back(std::move(added));
        return servers.back().get();
    }

    std::string address(const std::string& page, std::uint16_t at = 0) const {
        return "http://127.0.0.1:" + std::to_string(at ? at : port) + "/" + page;
    }

    // A real click through the X server (XTest), at a point of the window
    // from its top left. The window never takes focus: the click is the
    // first one an inactive window gets.
    void clickAt(int x, int y) {
        int rootX = 0, rootY = 0;
        gdk_window_get_origin(gtk_widget_get_window(window), &rootX, &rootY);
        const std::string command =
            "xdotool mousemove " + std::to_string(rootX + x) + " " + std::to_string(rootY + y) + " click 1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Messages with this action, oldest first.
    std::vector<platform::ScriptMessage> withAction(const std::string& action) const {
        std::vector<platform::ScriptMessage> found;
        for (const auto& m : messages) {
            // A body can also be plain text, a number or null, so the object check has to come
            // before the key is looked up.
            if (m.body.is_object() && m.body.value("action", "") == action) found.push_back(m);
        }
        return found;
    }

    bool loadAndWaitReady(const std::string& url, std::size_t ready = 1) {
        // Counted before the load, so messages of earlier pages do not end the wait: with 2
        // already there and one expected, it waits for the third.
        const std::size_t before = withAction("ready").size();
        web->load(url, 60);
        return waitFor([&] { return withAction("ready").size() >= before + ready; });
    }

    platform::ScriptResult evaluate(const std::string& script) {
        std::optional<platform::ScriptResult> result;
        web->evaluateJavaScript(script, [&](platform::ScriptResult r) { result = std::move(r); });
        EXPECT_TRUE(waitFor([&] { return result.has_value(); })) << script;
        return result.value_or(platform::ScriptResult{nullptr, "no completion"});
    }

    static constexpr int kWidth = 240, kHeight = 120;

    std::vector<std::unique_ptr<LocalWebServer>> servers;
    LocalWebServer* server = nullptr;
    std::uint16_t serverPort = 0;
    std::uint16_t port = 0;
    platform::WebClippingContainer clip;
    std::unique_ptr<platform::WebKitView> web;
    GtkWidget* window = nullptr;
    std::vector<platform::ScriptMessage> messages;
    std::vector<std::string> failures;
};

}  // namespace velmora::testing
