// A media player's artwork from the session bus to the data address: a player
// double (tests/support/mpris_player_double.py) publishes a file
// address, the presentation offers it as the artwork candidate, and the
// loader reads, decodes and encodes it. Runs inside scripts/desktop-session.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "Velmora/platform/linux/media/gdbus_media_players.h"
#include "Velmora/platform/linux/imaging/turbojpeg_imaging.h"
#include "Velmora/platform/linux/runtime/glib_runtime.h"
#include "Velmora/platform/linux/imaging/gdk_pixbuf_image_decoder.h"
#include "Velmora/presentation/artwork_loader.h"
#include "Velmora/presentation/player_presentation.h"
#include "tests/presentation/data_address.h"
#include "tests/support/waits.h"

namespace velmora::presentation {
namespace {

// The short name goes to the double as an argument, and the full bus name built from it is what
// the presentation follows, so the two must stay in step.
constexpr const char* kName = "velmoradouble";
const std::string kBusName = std::string("org.mpris.MediaPlayer2.") + kName;

// The player double, fed metadata one JSON line at a time.
class PlayerDouble {
public:
    PlayerDouble() {
        const char* argv[] = {"/usr/bin/python3", VELMORA_PLAYER_DOUBLE, kName, "Velmora Double", nullptr};
        GError* error = nullptr;
        // The stdin pipe is the channel publish() writes to; without this flag there would be no
        // stream to fetch.
        process_ =
            g_subprocess_newv(argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE), &error);
        // A constructor cannot use ASSERT_TRUE, which returns from its function, so a failed start
        // is recorded here and process_ stays null for the destructor to check.
        if (!process_) ADD_FAILURE() << (error ? error->message : "the player double did not start");
        if (error) g_error_free(error);
    }
    ~PlayerDouble() {
        if (!process_) return;
        // It keeps nothing worth a clean end.
        g_subprocess_force_exit(process_);
        // Waits for the killed process to be gone before its handle is released, so it does not
        // outlive the case.
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
    }
    void publish(const std::string& json) {
        // The newline ends the message, so the JSON itself must stay on one line.
        const std::string line = json + "\n";
        ASSERT_TRUE(g_output_stream_write_all(g_subprocess_get_stdin_pipe(process_), line.data(), line.size(),
                                              nullptr, nullptr, nullptr));
        g_output_stream_flush(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
    }

private:
    GSubprocess* process_ = nullptr;
};

// The arguments are taken by value because a coroutine keeps its own copies across the suspension,
// where references could dangle. In the result, the outer optional tells whether the load has
// finished and the inner one whether it gave an address.
platform::Task<> loadInto(std::shared_ptr<ArtworkLoader> loader, std::string url,
                          std::shared_ptr<std::optional<std::optional<std::string>>> out) {
    auto result = co_await loader->load(std::move(url));
    *out = std::move(result);
}

class PlayerArtworkTest : public ::testing::Test {
protected:
    PlayerArtworkTest() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/velmora-player-art-XXXXXX";
        folder = mkdtemp(pattern);
        presentation.follow(kBusName);
    }
    ~PlayerArtworkTest() override { std::filesystem::remove_all(folder); }

    // A 64 x 64 PNG of one opaque colour, written by our own imaging.
    void writeCover(const std::string& name, std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
        // Four bytes a pixel in blue, green, red, alpha order: 64 * 64 * 4 = 16384 bytes, with
        // rows of 256 bytes as passed below.
        std::vector<std::uint8_t> pixels;
        for (int i = 0; i < 64 * 64; ++i) pixels.insert(pixels.end(), {blue, green, red, 255});
        auto png =
            platform::LinuxImaging().pngData({64, 64, 64 * 4, platform::pixelFormatBGRA, pixels.data()});
        ASSERT_TRUE(png.has_value());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its address is published.
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    }

    // Refreshes until the presentation offers `artUrl`.
    bool presents(const std::string& artUrl) {
        return waits::waitFor(
            [&] {
                // A refresh is asked for only when none is under way, and the loop then runs for
                // 50 ms under a condition that is never met, so that pending work can be
                // delivered. Repeating this covers a double that is slow to appear on the bus.
                if (!presentation.isBusy()) presentation.refresh();
                runtime.glibMainThread().runUntil([] { return false; }, 0.05);
                return presentation.artUrl() == artUrl;
            },
            10.0);
    }

    std::optional<std::string> load(const std::string& url) {
        // Shared with the coroutine, so a load that finishes after the wait has given up still
        // writes to live memory.
        auto out = std::make_shared<std::optional<std::optional<std::string>>>();
        platform::spawn(runtime.mainThread(), loadInto(loader, url, out));
        EXPECT_TRUE(runtime.glibMainThread().runUntil([&] { return out->has_value(); }, waits::scaled(10.0)));
        // A timeout and a failed load both come back as nullopt; only the timeout also fails the
        // expectation above.
        return out->value_or(std::nullopt);
    }

    std::filesystem::path folder;
    // Members are built in this order and destroyed in reverse: players and presentation take
    // references to what stands above them, so the runtime has to come first.
    platform::LinuxRuntime runtime;
    platform::GdbusMediaPlayers players{runtime.mainThread()};
    PlayerPresentation presentation{runtime, players};
    std::shared_ptr<ArtworkLoader> loader =
        std::make_shared<ArtworkLoader>(runtime, std::make_shared<platform::PixbufImageDecoder>(),
                                        std::make_shared<platform::LinuxImaging>());
};

TEST_F(PlayerArtworkTest, AFileAddressOnTheBusBecomesTheCoversDataAddress) {
    writeCover("cover art.png", 40, 160, 220);
    PlayerDouble player;
    // The file name has a space and the address has %20, so the load succeeds only if the path is
    // percent-decoded.
    const std::string url = "file://" + folder.string() + "/cover%20art.png";
    player.publish(R"({"mpris:trackid": "/org/velmora/track/1", "xesam:title": "Glass", )"
                   R"("xesam:artist": ["Double"], "mpris:artUrl": ")" +
                   url + R"("})");
    ASSERT_TRUE(presents(url)) << presentation.value().dump();

    const auto& packet = presentation.value();
    EXPECT_EQ(packet.at("state"), "ready");
    // No album is published, so the key ends in an empty third part.
    EXPECT_EQ(packet.at("metadata").at("trackKey"), "Glass | Double | ");
    ASSERT_EQ(presentation.images().size(), 1u);

    auto uri = load(presentation.artUrl());
    ASSERT_TRUE(uri.has_value()) << loader->lastError();
    auto image = decodeDataAddress(*uri);
    ASSERT_TRUE(image.has_value());
    // The 64 pixel cover is expected back at 256 x 256, so the loader's enlargement is covered
    // too.
    EXPECT_EQ(image->width, 256);
    EXPECT_EQ(image->height, 256);
    // Row 128, column 128: (128 * 256 + 128) * 4 = byte 131584. The tolerance of 6 leaves room for
    // colour shifts from scaling and encoding.
    const std::uint8_t* centre = image->pixels.data() + (128 * 256 + 128) * 4;
    EXPECT_NEAR(centre[0], 40, 6);
    EXPECT_NEAR(centre[1], 160, 6);
    EXPECT_NEAR(centre[2], 220, 6);

    // The next track's artwork is a file that is not there.
    const std::string missing = "file://" + folder.string() + "/gone.png";
    player.publish(R"({"xesam:title": "Stone", "mpris:artUrl": ")" + missing + R"("})");
    // The address is offered although no such file exists; the absence shows only when the loader
    // tries to read it.
    ASSERT_TRUE(presents(missing));
    EXPECT_EQ(load(presentation.artUrl()), std::nullopt);
    EXPECT_EQ(loader->lastError(), "Artwork file not found: " + (folder / "gone.png").string());
}

}  // namespace
}  // namespace velmora::presentation
