#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velmora/platform/capture.h"
#include "Velmora/platform/linux/capture/pulse_connection.h"
#include "Velmora/platform/linux/capture/pulse_sink_input_match.h"

struct pa_io_event;
struct pa_operation;
struct pa_stream;
struct pa_context;
struct pa_sink_input_info;
struct pa_sink_info;

namespace velmora::platform {

// The sound of one application: a record stream on the monitor of the sink
// that plays it, bound to the application's sink input, so that only its
// audio arrives. A sink input belongs to the application when its
// "application.process.id" is the pid the filter names, or else when its
// process binary or application name is one of the application's names
// (matchSinkInput).
//
// The binding follows the application: while it has no sink input (not
// playing yet, no sound at all, reconnecting) nothing is recorded, never the
// unbound monitor, which would hear every other application too; when its
// input is removed or moved the record stream fails and the next input is
// bound again without a word to the delegate. The delegate hears only of the
// application's process ending (an error with `sourceGone`, as for a start
// whose process is not there) and of the sound server being lost.
//
// Blocks carry whole frames, about 20 ms of them. An output without a queue
// is called on the connection's loop as each block arrives. All state lives
// on the connection's loop.
class PulseAudioStream final : public Stream,
                               public PulseConnectionListener,
                               public std::enable_shared_from_this<PulseAudioStream> {
public:
    PulseAudioStream(std::shared_ptr<PulseConnection> connection, ContentFilter filter,
                     StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate);
    ~PulseAudioStream() override;

    std::optional<CaptureError> addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                                std::shared_ptr<SerialQueue> sampleHandlerQueue) override;
    std::optional<CaptureError> removeStreamOutput(StreamOutputType type) override;
    void startCapture(CaptureCompletion completion) override;
    void stopCapture(CaptureCompletion completion) override;

    // The sink input recorded now, if any. Any thread.
    std::optional<std::uint32_t> boundSinkInput() const;

    // From the connection, on its loop.
    void serverLost(const CaptureError& error) override;
    void sinkInputChanged(std::uint32_t index, bool removed) override;

private:
    enum class State { idle, starting, running, stopped };
    struct Output {
        std::weak_ptr<StreamOutput> output;
        std::shared_ptr<SerialQueue> queue;
    };

    static void inputInfo(pa_context* context, const pa_sink_input_info* info, int eol, void* data);
    static void sinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* data);
    static void recordState(pa_stream* stream, void* data);
    static void readable(pa_stream* stream, std::size_t bytes, void* data);
    static void processExited(void* data);

    void contextReady(const std::optional<CaptureError>& error);
    void lookUp();
    void looked(std::optional<std::uint32_t> input, std::uint32_t sink);
    void record(const std::string& monitor);
    void recordFailed(int code);
    void started();
    void finishStart(std::optional<CaptureError> error);
    void platformStop(const CaptureError& error);
    void watchProcess();
    void pollProcess();
    void teardown();
    void unbind();
    void deliver(const unsigned char* bytes, std::size_t size);

    const std::shared_ptr<PulseConnection> connection_;
    const ContentFilter filter_;
    const StreamConfiguration configuration_;
    const std::weak_ptr<StreamDelegate> delegate_;

    State state_ = State::idle;
    std::unique_ptr<PulsePending<std::optional<CaptureError>>> start_;
    std::vector<Output> outputs_;
    int pid_ = 0;
    int pidfd_ = -1;
    pa_io_event* pidWatch_ = nullptr;
    PulseTimer* pidPoll_ = nullptr;
    PulseTimer* retry_ = nullptr;

    // The sink-input look-up in flight, and whether another is wanted after it.
    pa_operation* lookup_ = nullptr;
    bool lookUpAgain_ = false;
    std::vector<SinkInputProperties> inputs_;
    std::optional<std::uint32_t> found_;
    std::uint32_t foundSink_ = 0;
    std::string monitor_;

    pa_stream* record_ = nullptr;
    std::uint32_t recordInput_ = 0;
    bool bound_ = false;
    // Bytes of a frame that the last read left incomplete.
    std::vector<unsigned char> partial_;
    // The block handed to the outputs and the samples it points into.
    SampleBuffer block_;
    std::shared_ptr<std::vector<float>> samples_;
};

}  // namespace velmora::platform
