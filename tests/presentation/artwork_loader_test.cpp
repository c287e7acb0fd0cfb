/*
 * Puts file and data addresses through ArtworkLoader and checks the JPEG data address that comes
 * back, or the sentence left in lastError(). Each load is a coroutine spawned on a ManualRuntime
 * and run until idle, and its result is handed over through a shared optional. Decoding goes
 * through a FakeImageDecoder, whose recorded calls show which bytes got that far. LinuxImaging
 * encodes the result, which the tests decode again to compare single pixels. The picture files
 * live in a temporary folder that the fixture makes and removes around each test.
 */
#include "Velmora/presentation/artwork_loader.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Velmora/platform/linux/imaging/turbojpeg_imaging.h"
#include "tests/presentation/data_address.h"
#include "tests/support/fake_image_decoder.h"
#include "tests/support/manual_runtime.h"

namespace velmora::presentation {
namespace {

using platform::FakeImageDecoder;
using Bytes = std::vector<std::uint8_t>;

// The text GLib returns is allocated for the caller, so it is copied into a string first and then
// given back with g_free.
std::string base64(const Bytes& bytes) {
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

// The arguments are taken by value so that the coroutine frame owns them while the load is
// suspended. In `out` the outer optional says whether the load returned at all, the inner one
// whether it found artwork.
platform::Task<> await(std::shared_ptr<ArtworkLoader> loader, std::string url,
                       std::shared_ptr<std::optional<std::optional<std::string>>> out) {
    auto result = co_await loader->load(std::move(url));
    *out = std::move(result);
}

class ArtworkLoaderTest : public ::testing::Test {
protected:
    ArtworkLoaderTest() {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/velmora-artwork-XXXXXX";
        folder = mkdtemp(pattern);
    }
    ~ArtworkLoaderTest() override { std::filesystem::remove_all(folder); }

    std::string write(const std::string& name, const Bytes& bytes) {
        const auto path = folder / name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before its path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // A load as the artwork request makes it, run to its end.
    std::optional<std::string> load(const std::string& url) {
        auto out = std::make_shared<std::optional<std::optional<std::string>>>();
        platform::spawn(runtime.mainThread(), await(loader, url, out));
        runtime.runUntilIdle();
        EXPECT_TRUE(out->has_value()) << "the load has not returned";
        // A load that never returned has already failed the expectation above; value_or then
        // avoids reading an empty optional and lets the test go on.
        return out->value_or(std::nullopt);
    }

    // Colours come in the order blue, green, red, as the decoded pixels hold them. `x` picks the
    // column to test in row 128.
    void expectArtwork(const std::optional<std::string>& uri, int blue, int green, int red, int x = 128) {
        ASSERT_TRUE(uri.has_value()) << loader->lastError();
        EXPECT_EQ(loader->lastError(), "");
        auto image = decodeDataAddress(*uri);
        ASSERT_TRUE(image.has_value()) << "not a JPEG data address";
        EXPECT_EQ(image->width, 256);
        EXPECT_EQ(image->height, 256);
        // Four bytes a pixel: the default column gives (128 * 256 + 128) * 4 = byte 131584. JPEG
        // is lossy, hence the tolerance of 6 on each colour.
        const std::uint8_t* pixel = image->pixels.data() + (128 * 256 + x) * 4;
        EXPECT_NEAR(pixel[0], blue, 6);
        EXPECT_NEAR(pixel[1], green, 6);
        EXPECT_NEAR(pixel[2], red, 6);
    }

    std::filesystem::path folder;
    // Declared before the loader, which is constructed with it: members are built in this order
    // and destroyed in reverse.
    platform::ManualRuntime runtime;
    std::shared_ptr<FakeImageDecoder> decoder = std::make_shared<FakeImageDecoder>();
    std::shared_ptr<ArtworkLoader> loader =
        std::make_shared<ArtworkLoader>(runtime, decoder, std::make_shared<platform::LinuxImaging>());
};

TEST_F(ArtworkLoaderTest, AFileAddressIsReadDecodedAndEncodedAsTheCaptureEncodesIt) {
    const Bytes picture = FakeImageDecoder::encode(40, 40, 30, 140, 220);
    write("cover art #1.img", picture);
    // How players write a path with spaces and a '#': percent-escaped.
    expectArtwork(load("file://" + folder.string() + "/cover%20art%20%231.img"), 30, 140, 220);
    // The scheme in capitals, the host "localhost" and the query must make no difference: the same
    // file is read and gives the same colours.
    expectArtwork(load("FILE://localhost" + folder.string() + "/cover%20art%20%231.img?size=large"), 30, 140,
                  220);
    ASSERT_EQ(decoder->calls().size(), 2u);
    EXPECT_EQ(decoder->calls()[0], picture);
}

TEST_F(ArtworkLoaderTest, APictureThatIsNotSquareGivesItsCentredSquare) {
    // 60 x 20 with red quarters on either side of a green middle: the
    // centred 20 x 20 is all green, to its very edges.
    write("wide.img", FakeImageDecoder::encode(60, 20, 10, 200, 10, 10, 10, 200));
    // Columns 2 and 253 lie close to the edges of the 256 pixel result. Were the whole 60 pixel
    // width squeezed in, column 2 would come from source column 0 (2 * 60 / 256) and be red.
    for (int x : {2, 128, 253}) {
        SCOPED_TRACE(x);
        expectArtwork(load("file://" + (folder / "wide.img").string()), 10, 200, 10, x);
    }
}

TEST_F(ArtworkLoaderTest, ADataAddressIsDecodedAndEncodedTheSameWay) {
    const Bytes picture = FakeImageDecoder::encode(12, 12, 200, 40, 90);
    expectArtwork(load("data:image/png;base64," + base64(picture)), 200, 40, 90);
    // The scheme and the base64 marker are matched in either case, and a parameter between the
    // media type and the marker is passed over.
    expectArtwork(load("DATA:image/x-anything;name=a.png;BASE64," + base64(picture)), 200, 40, 90);
    EXPECT_EQ(decoder->calls().back(), picture);
}

TEST_F(ArtworkLoaderTest, AddressesThatAreNotReadGiveNoArtworkAndSayWhy) {
    const std::string big = folder / "big.img";
    {
        // 20 MiB, sparse: the size alone must turn it down.
        std::ofstream(big, std::ios::binary);
        std::filesystem::resize_file(big, 20 * 1024 * 1024);
    }
    write("exact.img", FakeImageDecoder::encode(8, 8, 1, 2, 3));
    // An ordinary open of a FIFO for reading blocks until a writer appears, and there is none
    // here. The loader has to turn it down by its type for the load to return.
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    write("corrupt.png", Bytes{0x89, 'P', 'N', 'G', 0, 1, 2});

    struct Case {
        std::string url;
        std::string error;
    };
    const std::string base = "file://" + folder.string();
    // Two rows depend on exact lengths. The embedded NUL survives only because the string is built
    // with its length: 10 characters, the NUL and 4 more make 15. The long data address has
    // 22369628 characters, which decode to 22369628 / 4 * 3 = 16777221 bytes, 5 more than 16 MiB.
    const std::vector<Case> cases = {
        {"", "The player publishes no artwork"},
        {"http://example.org/cover.jpg",
         "Artwork from the network is not fetched: Velmora makes no network requests"},
        {"HTTPS://example.org/cover.jpg",
         "Artwork from the network is not fetched: Velmora makes no network requests"},
        {"file://example.org/tmp/cover.jpg",
         "Artwork on another host is not fetched: Velmora makes no network requests"},
        {"ftp://example.org/cover.jpg", "Artwork address is neither a file nor a data address"},
        {"/tmp/cover.jpg", "Artwork address is neither a file nor a data address"},
        {base + "/missing.png", "Artwork file not found: " + folder.string() + "/missing.png"},
        {base + "/big.img", "Artwork file is larger than 16 MiB: " + big},
        {base + "/fifo", "Artwork is not a regular file: " + (folder / "fifo").string()},
        {base, "Artwork is not a regular file: " + folder.string()},
        {base + "/exact%00.img", "Artwork address is not a valid file address"},
        {base + "/exact%2", "Artwork address is not a valid file address"},
        // Neither could be named in the sentence, or opened as it reads.
        {base + "/caf%E9.img", "Artwork address is not a valid file address"},
        {base + std::string("/exact.img\0.png", 15), "Artwork address is not a valid file address"},
        {base + "/corrupt.png", "Artwork cannot be decoded: the image data is damaged"},
        {"data:image/png;base64,***", "Artwork data address is not valid base64"},
        {"data:image/png,rawbytes", "Artwork data address is not a base64 image"},
        {"data:text/plain;base64,SU1H", "Artwork data address is not a base64 image"},
        {"data:image/png;base64", "Artwork data address has no data"},
        {"data:image/png;base64," + std::string(22'369'628, 'A'), "Artwork data is larger than 16 MiB"},
        {"data:image/png;base64,SU1HAAA=", "Artwork cannot be decoded: the image data is damaged"},
    };
    for (const auto& c : cases) {
        // Cut to 80 characters so that a failure in the oversized case does not print millions of
        // them.
        SCOPED_TRACE(c.url.substr(0, 80));
        EXPECT_EQ(load(c.url), std::nullopt);
        EXPECT_EQ(loader->lastError(), c.error);
    }
    // Only the corrupt file and the corrupt data reached the decoder.
    EXPECT_EQ(decoder->calls().size(), 2u);

    // A good load after a failure clears the error.
    expectArtwork(load(base + "/exact.img"), 1, 2, 3);
}

TEST_F(ArtworkLoaderTest, SixteenMiBIsTheLastSizeThatIsRead) {
    const std::string path = folder / "limit.img";
    std::ofstream(path, std::ios::binary);
    // The file is empty until this call extends it, so it reads as zeros. Those are no picture,
    // which is why success here means the decoding error and not the one about size.
    std::filesystem::resize_file(path, ArtworkLoader::kMaximumBytes);
    EXPECT_EQ(load("file://" + path), std::nullopt);
    EXPECT_EQ(loader->lastError(), "Artwork cannot be decoded: the image data is damaged");
    ASSERT_EQ(decoder->calls().size(), 1u);
    // The full length shows that the file was neither cut short nor refused at the limit itself.
    EXPECT_EQ(decoder->calls()[0].size(), ArtworkLoader::kMaximumBytes);
}

}  // namespace
}  // namespace velmora::presentation
