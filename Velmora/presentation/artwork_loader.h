#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Velmora/platform/executor.h"
#include "Velmora/platform/image_decoder.h"
#include "Velmora/platform/imaging.h"
#include "Velmora/platform/task.h"

namespace velmora::presentation {

// Turns the artwork address a media player publishes ("mpris:artUrl") into
// the 256 x 256 JPEG data address the page shows, the same one the window
// capture makes. A file:// address names a local file, read when it is a
// regular file of at most 16 MiB; a data: address carries the picture
// itself, base64-encoded. Every other address (http and https above all) is
// never fetched: Velmora makes no network requests. A picture that is not
// square is cut to its centred square first, so that the cover is not
// stretched.
//
// Always owned by a std::shared_ptr. load() runs on the main thread between
// its suspension points; the reading and decoding happen on
// "velmora.artwork".
class ArtworkLoader final : public std::enable_shared_from_this<ArtworkLoader> {
public:
    static constexpr const char* kQueueLabel = "velmora.artwork";
    static constexpr std::size_t kMaximumBytes = 16 * 1024 * 1024;
    static constexpr int kOutputSide = 256;
    static constexpr double kCompressionFactor = 0.86;
    static constexpr const char* kDataPrefix = "data:image/jpeg;base64,";

    // The data address, or the sentence that says why there is none.
    struct Result {
        std::optional<std::string> uri;
        std::string error;
    };

    ArtworkLoader(platform::Runtime& runtime, std::shared_ptr<platform::ImageDecoder> decoder,
                  std::shared_ptr<platform::Imaging> imaging);

    ArtworkLoader(const ArtworkLoader&) = delete;
    ArtworkLoader& operator=(const ArtworkLoader&) = delete;

    // Main thread. The data address, or nothing with `lastError` set.
    platform::Task<std::optional<std::string>> load(std::string artUrl);

    // Main thread.
    const std::string& lastError() const { return lastError_; }

    // The work of one load, blocking; any thread.
    Result read(std::string_view artUrl) const;

private:
    platform::MainThread& main_;
    std::shared_ptr<platform::ImageDecoder> decoder_;
    std::shared_ptr<platform::Imaging> imaging_;
    std::shared_ptr<platform::SerialQueue> queue_;
    std::string lastError_;
};

}  // namespace velmora::presentation
