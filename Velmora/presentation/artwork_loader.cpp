#include "Velmora/presentation/artwork_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "Velmora/platform/image_scaling.h"
#include "Velmora/platform/text_encoding.h"

namespace velmora::presentation {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a picture, or why there are none.
struct Source {
    // Absence is the sign of failure, not emptiness: an empty file yields present but empty bytes
    // and goes on to the decoder.
    std::optional<Bytes> bytes;
    std::string error;
};

Source failed(std::string error) {
    return {std::nullopt, std::move(error)};
}

bool startsWithCaseless(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // tolower is undefined for negative arguments, and a plain char above 127 may be
               // negative, hence the casts.
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Standard base64 (RFC 4648 alphabet), with or without padding; absent for
// anything else.
std::optional<Bytes> base64Decoded(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // One leftover character carries only 6 bits, too few for a byte, so no valid text has that
    // length.
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    // Enough for the whole result: 7 characters give 1 * 3 + 2 = 5 bytes.
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        if (value < 0) return std::nullopt;
        // Holds at most four 6-bit values, 24 bits, before it is emptied, so nothing is shifted
        // out.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(bits >> 16));
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
            out.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Three leftover characters hold 18 bits, two bytes and 2 spare bits; two hold 12, one byte
    // and 4 spare. The spare bits are dropped unchecked. "TWE" gives the bytes 77 and 97, "Ma".
    if (count == 3) {
        out.push_back(static_cast<std::uint8_t>(bits >> 10));
        out.push_back(static_cast<std::uint8_t>(bits >> 2));
    } else if (count == 2) {
        out.push_back(static_cast<std::uint8_t>(bits >> 4));
    }
    return out;
}

std::string systemError(int code) {
    return std::strerror(code);
}

// A local file: a regular file only (a FIFO or a device would block the
// queue or never end), its size checked before a byte is read.
Source readFile(const std::string& path) {
    // Non-blocking, so that opening a FIFO returns at once instead of
    // waiting for a writer; the type is checked on the open descriptor, not
    // on the name, which may change in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // Saved first, because building the message may itself change errno.
        const int code = errno;
        if (code == ENOENT) return failed("Artwork file not found: " + path);
        return failed("Artwork file cannot be opened: " + path + " (" + systemError(code) + ")");
    }
    // Closes the descriptor on every return below, so the error paths need no cleanup of their
    // own.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return failed("Artwork file cannot be read: " + path + " (" + systemError(errno) + ")");
    }
    if (!S_ISREG(info.st_mode)) return failed("Artwork is not a regular file: " + path);
    if (info.st_size > static_cast<off_t>(ArtworkLoader::kMaximumBytes)) {
        return failed("Artwork file is larger than 16 MiB: " + path);
    }
    // The file may grow while it is read: never more than the limit and one
    // byte to tell.
    Bytes bytes(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    // The buffer has one byte more than the reported size, so for an unchanged file the last read
    // finds room and returns 0, which proves the end was reached.
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        // A signal interrupted the read before any data arrived; it is simply tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed("Artwork file cannot be read: " + path + " (" + systemError(errno) + ")");
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
        // A full buffer means the file has grown and its end is still unseen. Doubling stops at
        // the limit plus one byte, and once that is full the loop ends and the check below refuses
        // the file.
        if (filled == bytes.size() && bytes.size() <= ArtworkLoader::kMaximumBytes) {
            bytes.resize(std::min(bytes.size() * 2, ArtworkLoader::kMaximumBytes + 1));
        }
    }
    if (filled > ArtworkLoader::kMaximumBytes) return failed("Artwork file is larger than 16 MiB: " + path);
    bytes.resize(filled);
    return {std::move(bytes), {}};
}

// file://[localhost]/path, the path percent-decoded.
Source fileAddress(std::string_view address) {
    std::string_view rest = address.substr(std::strlen("file://"));
    // What follows '?' or '#' is not part of the path.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    const bool local =
        host.empty() || (host.size() == std::strlen("localhost") && startsWithCaseless(host, "localhost"));
    if (slash == std::string_view::npos || !local) {
        return failed("Artwork on another host is not fetched: Velmora makes no network requests");
    }
    // A path that is not UTF-8 text could not be named in the sentence that
    // says why it failed, and one with a NUL would be cut short by the open.
    const platform::PercentDecoded path = platform::percentDecode(rest.substr(slash));
    if (!path) return failed("Artwork address is not a valid file address");
    return readFile(path.text);
}

// data:image/<type>[;parameters];base64,<payload>
Source dataAddress(std::string_view address) {
    const std::size_t comma = address.find(',');
    if (comma == std::string_view::npos) return failed("Artwork data address has no data");
    // The comma cannot lie within the "data:" prefix that fetch has matched, so the length never
    // underflows.
    const std::string_view header = address.substr(std::strlen("data:"), comma - std::strlen("data:"));
    const std::string_view payload = address.substr(comma + 1);
    const bool base64 = header.size() >= 7 && startsWithCaseless(header.substr(header.size() - 7), ";base64");
    if (!startsWithCaseless(header, "image/") || !base64) {
        return failed("Artwork data address is not a base64 image");
    }
    // Four characters carry three bytes.
    if (payload.size() > (ArtworkLoader::kMaximumBytes + 2) / 3 * 4) {
        return failed("Artwork data is larger than 16 MiB");
    }
    auto bytes = base64Decoded(payload);
    if (!bytes) return failed("Artwork data address is not valid base64");
    if (bytes->size() > ArtworkLoader::kMaximumBytes) return failed("Artwork data is larger than 16 MiB");
    return {std::move(bytes), {}};
}

// Chooses by scheme, ignoring case. Network addresses are refused like any unknown scheme, only
// with a clearer reason.
Source fetch(std::string_view address) {
    if (address.empty()) return failed("The player publishes no artwork");
    if (startsWithCaseless(address, "file://")) return fileAddress(address);
    if (startsWithCaseless(address, "data:")) return dataAddress(address);
    if (startsWithCaseless(address, "http://") || startsWithCaseless(address, "https://")) {
        return failed("Artwork from the network is not fetched: Velmora makes no network requests");
    }
    return failed("Artwork address is neither a file nor a data address");
}

// The centred square of the picture, as whole BGRA rows.
platform::ImageBuffer centredSquare(const platform::Image& image) {
    // For 640 x 480 the side is 480, left is 80 and top is 0, so the data starts 320 bytes in. The
    // stride remains that of the full row, 2560 bytes, to step over the cropped columns. The
    // result points into the image's pixels and must not outlive it.
    const int side = std::min(image.width, image.height);
    const int left = (image.width - side) / 2;
    const int top = (image.height - side) / 2;
    const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
    return {side, side, stride, platform::pixelFormatBGRA,
            image.pixels.data() + top * stride + static_cast<std::size_t>(left) * 4};
}

}  // namespace

ArtworkLoader::ArtworkLoader(platform::Runtime& runtime, std::shared_ptr<platform::ImageDecoder> decoder,
                             std::shared_ptr<platform::Imaging> imaging)
    : main_(runtime.mainThread()),
      decoder_(std::move(decoder)),
      imaging_(std::move(imaging)),
      queue_(runtime.makeQueue(kQueueLabel, platform::QualityOfService::standard)) {}

// Runs on the queue, so it leaves lastError_ alone and hands the reason back in the result.
ArtworkLoader::Result ArtworkLoader::read(std::string_view artUrl) const {
    Source source = fetch(artUrl);
    if (!source.bytes) return {std::nullopt, std::move(source.error)};
    auto decoded = decoder_->decode(*source.bytes);
    if (auto* reason = std::get_if<std::string>(&decoded))
        return {std::nullopt, "Artwork cannot be decoded: " + *reason};
    const auto& image = std::get<platform::Image>(decoded);
    // Cropping and scaling assume tightly packed rows of four bytes a pixel; a shorter buffer
    // would be read past its end. The cast makes the product a size_t, where int could overflow.
    if (image.isEmpty() || image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
        return {std::nullopt, "Artwork cannot be decoded: the image is empty"};
    }
    const platform::ImageBuffer square = centredSquare(image);
    auto scaled = platform::scaleBGRA(square.data, square.width, square.height, square.bytesPerRow,
                                      kOutputSide, kOutputSide);
    // Borrows the scaled pixels, which therefore have to stay alive until the JPEG is made.
    const platform::ImageBuffer output{kOutputSide, kOutputSide, static_cast<std::size_t>(kOutputSide) * 4,
                                       platform::pixelFormatBGRA, scaled.data()};
    auto jpeg = imaging_->jpegData(output, kCompressionFactor);
    if (!jpeg) return {std::nullopt, "Artwork cannot be encoded as JPEG"};
    return {kDataPrefix + imaging_->base64(*jpeg), {}};
}

// Call on the main thread, on a loader owned by a shared_ptr; without one, shared_from_this
// throws.
platform::Task<std::optional<std::string>> ArtworkLoader::load(std::string artUrl) {
    assert(main_.isCurrent());
    // Held in the coroutine as well as in the closure, so the members used after the wait still
    // exist if the owner lets go meanwhile.
    const auto self = shared_from_this();
    // Named, not temporary: GCC 12 can destroy a temporary with captures
    // twice when it sits in a co_await expression.
    std::function<Result()> work = [self, artUrl = std::move(artUrl)] { return self->read(artUrl); };
    auto result = co_await platform::onQueue(*queue_, main_, std::move(work));
    // Overwritten by each load that finishes, so a success clears an earlier reason, and of
    // overlapping loads the last to finish counts.
    lastError_ = std::move(result.error);
    co_return std::move(result.uri);
}

}  // namespace velmora::presentation
