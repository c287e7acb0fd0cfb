#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Velmora/platform/executor.h"
#include "Velmora/platform/geometry.h"
#include "Velmora/platform/image.h"

// The capture service: what the audio capture and the artwork capture ask of
// the desktop to record one application's sound or pixels. It keeps the
// vocabulary of a screen-capture service (shareable content, a content filter,
// a stream configuration, a stream with outputs and a delegate) so that both
// captures are written against one set of operations; the Linux service
// records the sound server and the X server behind it.
namespace velmora::platform {

// A failure of the capture service. `domain` says which service's code list
// `code` belongs to; `localizedDescription` is one readable sentence.
// `sourceGone` marks a failure whose cause is the recorded application not
// running (it quit, or never ran): nothing is wrong with the service, and the
// same request can work once the application runs again.
struct CaptureError {
    std::string domain;
    long code = 0;
    std::string localizedDescription;
    bool sourceGone = false;

    friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

// The error domain of a screen-capture service with a permission model, and
// its code for a user who has not allowed capture. The Linux service has no
// such permission and never reports it.
inline constexpr const char* streamErrorDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
inline constexpr long streamErrorUserDeclined = -3801;

// Every completion handler of the service is called exactly once, on a thread
// of the service's choosing, at most `completionDeadline` seconds after the
// request (with a time-out error when the work did not finish by then), so
// that nothing waits for ever and quitting never hangs.
inline constexpr double completionDeadline = 5.0;

// ---- Shareable content ----

struct ShareableApplication {
    std::string bundleIdentifier;
    int processID = 0;
    // Names the application's sound may carry where it does not carry its
    // pid (a sandboxed player, one that plays through a helper process): a
    // media player's desktop entry and Identity. Empty for an application
    // known only by its pid.
    std::vector<std::string> names = {};
    friend bool operator==(const ShareableApplication&, const ShareableApplication&) = default;
};

struct ShareableDisplay {
    std::uint32_t displayID = 0;
    // In the root window's space: origin at the top left, y down.
    Rect frame;
    friend bool operator==(const ShareableDisplay&, const ShareableDisplay&) = default;
};

struct ShareableWindow {
    std::uint32_t windowID = 0;
    // In the root window's space, like the display frames.
    Rect frame;
    std::string title;
    bool onScreen = false;
    // Absent for windows whose process is unknown (frames of a window manager).
    std::optional<ShareableApplication> owningApplication;
    friend bool operator==(const ShareableWindow&, const ShareableWindow&) = default;
};

// Why the service cannot list or read an application's windows.
enum class UnreadableWindows {
    // A native Wayland client: its pixels are the compositor's alone.
    waylandClient,
    // No X server can be reached to read them from.
    noXDisplay,
};

struct ShareableContent {
    std::vector<ShareableApplication> applications;
    std::vector<ShareableDisplay> displays;
    std::vector<ShareableWindow> windows;
    // By pid, the applications of `applications` whose windows the service
    // cannot list or read however they show, and why.
    std::map<int, UnreadableWindows> unreadableWindows = {};
};

// Either the content or the reason there is none.
using ShareableContentResult = std::variant<ShareableContent, CaptureError>;

// ---- Filter and configuration ----

// What a stream records: the given applications on one display, minus the
// excepted windows.
struct ContentFilter {
    ShareableDisplay display;
    std::vector<ShareableApplication> includedApplications;
    std::vector<ShareableWindow> exceptingWindows;
};

// A duration as value / timescale seconds.
struct FrameInterval {
    std::int64_t value = 0;
    std::int32_t timescale = 1;
};

struct StreamConfiguration {
    bool capturesAudio = false;
    int sampleRate = 48000;
    int channelCount = 2;
    bool excludesCurrentProcessAudio = false;
    // Screen output.
    int width = 0;
    int height = 0;
    FrameInterval minimumFrameInterval;
    bool showsCursor = true;
    // Relative to the display's top-left corner; absent for the whole display.
    std::optional<Rect> sourceRect;
    std::uint32_t pixelFormat = pixelFormatBGRA;
};

// ---- Sample buffers ----

enum class StreamOutputType { screen = 0, audio = 1 };

// The format of an audio sample buffer, with the fields (and flag values) of
// the common audio stream description.
struct AudioStreamBasicDescription {
    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
};

inline constexpr std::uint32_t audioFormatLinearPCM = 0x6c70636d;  // 'lpcm'
inline constexpr std::uint32_t audioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t audioFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t audioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t audioFormatFlagIsNonInterleaved = 1u << 5;

struct FormatDescription {
    // Present for audio sample buffers.
    std::optional<AudioStreamBasicDescription> streamBasicDescription;
};

// One buffer of an audio buffer list: `numberChannels` channels interleaved
// in `dataByteSize` bytes at `data` (aligned to 16 bytes).
struct AudioBuffer {
    std::uint32_t numberChannels = 0;
    std::uint32_t dataByteSize = 0;
    const void* data = nullptr;
};

// Per-sample information of a screen sample buffer.
struct SampleAttachments {
    // 0 for a complete frame; absent when the service did not say.
    std::optional<std::int64_t> frameStatus;
};

// One delivery of a stream output. Cheap to copy: the bytes that the audio
// buffers and the image point into are shared and live as long as any copy.
struct SampleBuffer {
    bool isValid = true;
    bool dataIsReady = true;
    std::optional<FormatDescription> formatDescription;
    // Absent when the buffer list cannot be obtained.
    std::optional<std::vector<AudioBuffer>> audioBufferList;
    std::optional<ImageBuffer> imageBuffer;
    std::vector<SampleAttachments> attachments;
    std::shared_ptr<const void> storage;
};

// An audio sample buffer of 32-bit little-endian float samples: one buffer of
// `channels` interleaved channels, or (`planar`) one buffer per channel.
// `interleaved` holds frames * channels samples, frame by frame.
SampleBuffer makeFloatAudioSampleBuffer(std::vector<float> interleaved, std::uint32_t channels,
                                        double sampleRate, bool planar = false);

// ---- Streams ----

class Stream;

// Receives a stream's samples, on the queue given with the output.
class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void didOutputSampleBuffer(const SampleBuffer& sampleBuffer, StreamOutputType type) = 0;
};

// Told when the service ends a stream by itself (its source went away, with
// `sourceGone` set; the server was lost). Any thread; not called for a stop
// that was asked for.
class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    virtual void didStopWithError(const std::shared_ptr<Stream>& stream, const CaptureError& error) = 0;
};

// Called exactly once: no error, or why the request failed.
using CaptureCompletion = std::function<void(std::optional<CaptureError>)>;

// One capture stream. Outputs and the delegate are held weakly: a receiver
// that is gone is simply not called. Dropping the last reference stops a
// running stream without calling anyone.
class Stream {
public:
    virtual ~Stream() = default;

    // Delivers samples of `type` to `output` on `sampleHandlerQueue`. An
    // audio output may be given no queue: its blocks are then handed over on
    // the service's own thread as they arrive, with no hop to another thread
    // per block, so it must be quick, never wait and never call the stream
    // (the service's work waits while it runs).
    virtual std::optional<CaptureError> addStreamOutput(std::weak_ptr<StreamOutput> output,
                                                        StreamOutputType type,
                                                        std::shared_ptr<SerialQueue> sampleHandlerQueue) = 0;
    virtual std::optional<CaptureError> removeStreamOutput(StreamOutputType type) = 0;

    virtual void startCapture(CaptureCompletion completion) = 0;
    // After its completion no more samples are handed to the outputs or
    // their queues.
    virtual void stopCapture(CaptureCompletion completion) = 0;
};

class CaptureService {
public:
    virtual ~CaptureService() = default;

    // Whether capturing the screen and applications' sound is allowed; never prompts.
    virtual bool preflightScreenCaptureAccess() = 0;
    // Asks the user where the desktop has such a permission; true if granted.
    virtual bool requestScreenCaptureAccess() = 0;

    // The applications, displays and windows that a filter can name.
    virtual void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                     std::function<void(ShareableContentResult)> completion) = 0;

    virtual std::shared_ptr<Stream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                               std::weak_ptr<StreamDelegate> delegate) = 0;
};

}  // namespace velmora::platform
