// Where the capture service looks for windows and displays, by what the
// session offers: the reason a window cannot be read, and the displays a
// Wayland compositor (a small one of libwayland-server, on a thread of the
// test) describes when there is no X server.
#include "Velmora/platform/linux/capture/capture_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

TEST(UnreadableWindowsTest, OnlyANativeWaylandClientOrAMissingXServerHasAReason) {
    struct Case {
        const char* name;
        WindowSessionFacts facts;
        std::optional<UnreadableWindows> reason;
    };
    const std::vector<Case> cases{
        {"X desktop, the application's window there", {false, true, true}, std::nullopt},
        // Not mapped yet, or without a pid: the window search says so.
        {"X desktop, no window of the application", {false, true, false}, std::nullopt},
        {"Wayland with XWayland, an X client", {true, true, true}, std::nullopt},
        {"Wayland with XWayland, a native client", {true, true, false}, UnreadableWindows::waylandClient},
        {"Wayland without XWayland", {true, false, false}, UnreadableWindows::waylandClient},
        {"no display server at all", {false, false, false}, UnreadableWindows::noXDisplay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unreadableWindows(c.facts), c.reason);
    }
}

// A listening socket at a fresh path, for a compositor to serve or to leave
// silent.
class SocketFolder {
public:
    SocketFolder() {
        char name[] = "/tmp/velmora-wayland-XXXXXX";
        folder_ = mkdtemp(name);
        path_ = folder_ / "wayland-test";
    }
    ~SocketFolder() { std::filesystem::remove_all(folder_); }

    int listen() {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
        return fd;
    }
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

// One output as a compositor announces it.
struct Output {
    int x, y, width, height, scale, transform;
};

// A compositor with nothing but outputs, until it is dropped.
class Compositor {
public:
    Compositor(int listening, std::vector<Output> outputs) : outputs_(std::move(outputs)) {
        display_ = wl_display_create();
        EXPECT_EQ(wl_display_add_socket_fd(display_, listening), 0);
        for (auto& output : outputs_) wl_global_create(display_, &wl_output_interface, 2, &output, &bind);
        thread_ = std::thread([this] { wl_display_run(display_); });
    }
    ~Compositor() {
        wl_display_terminate(display_);
        thread_.join();
        wl_display_destroy(display_);
    }

private:
    static void bind(wl_client* client, void* data, uint32_t version, uint32_t id) {
        const auto& output = *static_cast<Output*>(data);
        wl_resource* resource = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
        wl_output_send_geometry(resource, output.x, output.y, 600, 340, WL_OUTPUT_SUBPIXEL_UNKNOWN, "Velmora",
                                "Test", output.transform);
        wl_output_send_mode(resource, WL_OUTPUT_MODE_CURRENT, output.width, output.height, 60000);
        // A mode the output could use but does not is no size of it.
        wl_output_send_mode(resource, 0, 640, 480, 60000);
        if (version >= 2) {
            wl_output_send_scale(resource, output.scale);
            wl_output_send_done(resource);
        }
    }

    std::vector<Output> outputs_;
    wl_display* display_ = nullptr;
    std::thread thread_;
};

class WaylandDisplaysTest : public ::testing::Test {
protected:
    void TearDown() override {
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_RUNTIME_DIR");
    }
    SocketFolder socket;
};

TEST_F(WaylandDisplaysTest, TheCompositorsOutputsInItsLogicalLayout) {
    Compositor compositor(socket.listen(), {{0, 0, 2880, 1800, 2, WL_OUTPUT_TRANSFORM_NORMAL},
                                            {1440, 0, 1080, 1920, 1, WL_OUTPUT_TRANSFORM_90},
                                            {3360, 200, 1920, 1080, 1, WL_OUTPUT_TRANSFORM_FLIPPED_180}});
    // A name, as compositors set it, is looked for in the runtime folder.
    setenv("XDG_RUNTIME_DIR", socket.folder().c_str(), 1);
    setenv("WAYLAND_DISPLAY", socket.path().filename().c_str(), 1);
    const std::vector<ShareableDisplay> expected{
        {1, Rect(0, 0, 1440, 900)}, {2, Rect(1440, 0, 1920, 1080)}, {3, Rect(3360, 200, 1920, 1080)}};
    EXPECT_EQ(waylandDisplays(), expected);
}

TEST_F(WaylandDisplaysTest, NoneWhereNoCompositorAnswers) {
    struct Case {
        const char* name;
        bool listening;
    };
    for (const auto& c : {Case{"nothing behind the path", false}, Case{"a socket nobody reads", true}}) {
        SCOPED_TRACE(c.name);
        const int fd = c.listening ? socket.listen() : -1;
        setenv("WAYLAND_DISPLAY", socket.path().c_str(), 1);
        EXPECT_TRUE(waylandDisplays().empty());
        if (fd >= 0) {
            close(fd);
            std::filesystem::remove(socket.path());
        }
    }
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_TRUE(waylandDisplays().empty());
}

}  // namespace
}  // namespace velmora::platform
