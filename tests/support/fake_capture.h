/*
 * Stands in for the screen capture service and its streams, so that a test decides when and how
 * each request ends. The service answers access and content queries from its public fields and
 * makes streams that take over its hold flags and errors as they are at that moment. A request
 * completes inside the call itself unless it is held; then its completion waits in a list until
 * the test releases the oldest one. Streams stay in the service's list, where the test can inspect
 * them, feed them buffers or end them. Nothing here locks, so the fields and lists need to be used
 * from one thread at a time.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Velmora/platform/capture.h"

namespace velmora::platform {

class FakeCaptureService;

// A stream that records what it is asked and completes when the test says.
// Start and stop complete at once with `startError` / no error unless they
// are held; held completions wait in `pendingStart` / `pendingStop`.
class FakeStream final : public Stream, public std::enable_shared_from_this<FakeStream> {
public:
    // The receiver is held weakly, so registering does not keep it alive, and delivery skips one
    // that is gone. A null `queue` means the receiver is called directly.
    struct Output {
        std::weak_ptr<StreamOutput> output;
        StreamOutputType type;
        std::shared_ptr<SerialQueue> queue;
    };

    FakeStream(ContentFilter f, StreamConfiguration c, std::weak_ptr<StreamDelegate> d, bool holdStart,
               bool holdStop, std::optional<CaptureError> addError, std::optional<CaptureError> startError)
        : filter(std::move(f)),
          configuration(c),
          delegate(std::move(d)),
          holdStart(holdStart),
          holdStop(holdStop),
          addError_(std::move(addError)),
          startError_(std::move(startError)) {}

    // With an error set, nothing is recorded. Otherwise each call adds an entry, so an output
    // registered twice receives each buffer twice.
    std::optional<CaptureError> addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                                std::shared_ptr<SerialQueue> queue) override {
        if (addError_) return addError_;
        outputs.push_back({std::move(output), type, std::move(queue)});
        return std::nullopt;
    }
    std::optional<CaptureError> removeStreamOutput(StreamOutputType type) override {
        // Drops every output of the type. It succeeds and is counted even when none matched.
        std::erase_if(outputs, [type](const Output& o) { return o.type == type; });
        ++removals;
        return std::nullopt;
    }
    void startCapture(CaptureCompletion completion) override {
        ++startCalls;
        if (holdStart) {
            pendingStart.push_back(std::move(completion));
        } else {
            // Set before the completion runs, so the completion already sees the new state.
            // `startError_` matters only on this path; a held start takes its result from
            // completeStart().
            running = !startError_;
            completion(startError_);
        }
    }
    void stopCapture(CaptureCompletion completion) override {
        ++stopCalls;
        if (holdStop) {
            pendingStop.push_back(std::move(completion));
        } else {
            running = false;
            completion(std::nullopt);
        }
    }

    // Completes the oldest held start (running unless it fails).
    void completeStart(std::optional<CaptureError> error = std::nullopt) {
        // Moved out and erased before it is called, because the completion may start the stream
        // again and append to this same list. At least one start must be pending.
        auto completion = std::move(pendingStart.front());
        pendingStart.erase(pendingStart.begin());
        running = !error;
        completion(std::move(error));
    }
    void completeStop() {
        // Needs a pending stop, and takes it off the list before calling it, as completeStart()
        // does.
        auto completion = std::move(pendingStop.front());
        pendingStop.erase(pendingStop.begin());
        running = false;
        completion(std::nullopt);
    }

    // Hands `buffer` to every output of `type` on its queue, as a stream does;
    // to an output without a queue at once, on the calling thread.
    void deliver(const SampleBuffer& buffer, StreamOutputType type = StreamOutputType::audio) {
        // `running` is not consulted, so a test can also deliver before the start or after the
        // stop. A receiver called directly must not add or remove outputs, since this loop is
        // walking the list.
        for (const auto& o : outputs) {
            if (o.type != type) continue;
            if (!o.queue) {
                if (auto receiver = o.output.lock()) receiver->didOutputSampleBuffer(buffer, type);
                continue;
            }
            // The task carries its own buffer and a weak receiver. The receiver is locked only
            // when the queue runs the task, so one destroyed in between is skipped.
            o.queue->async([output = o.output, buffer, type] {
                if (auto receiver = output.lock()) receiver->didOutputSampleBuffer(buffer, type);
            });
        }
    }

    // The service ends the stream by itself.
    void stopFromPlatform(const CaptureError& error) {
        running = false;
        // shared_from_this() requires the stream to be owned by a shared_ptr, as makeStream
        // arranges. The outputs stay registered and `stopCalls` does not change.
        if (auto d = delegate.lock()) d->didStopWithError(shared_from_this(), error);
    }

    ContentFilter filter;
    StreamConfiguration configuration;
    std::weak_ptr<StreamDelegate> delegate;
    std::vector<Output> outputs;
    std::vector<CaptureCompletion> pendingStart;
    std::vector<CaptureCompletion> pendingStop;
    int startCalls = 0;
    int stopCalls = 0;
    int removals = 0;
    bool running = false;
    // Whether start and stop wait for completeStart() / completeStop().
    bool holdStart;
    // Public and not const, so a test can change the holds on a stream that already exists.
    bool holdStop;

private:
    std::optional<CaptureError> addError_;
    std::optional<CaptureError> startError_;
};

// A capture service whose answers the test sets. The shareable content is
// `content` (answered at once unless `holdContent`, then by completeContent).
class FakeCaptureService final : public CaptureService {
public:
    // Answers from its own field: granting a request does not change what a later preflight says.
    bool preflightScreenCaptureAccess() override {
        ++preflightCalls;
        return preflight;
    }
    bool requestScreenCaptureAccess() override {
        ++requestCalls;
        return request;
    }
    void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                             std::function<void(ShareableContentResult)> completion) override {
        contentFlags.emplace_back(excludingDesktopWindows, onScreenWindowsOnly);
        if (holdContent) {
            pendingContent.push_back(std::move(completion));
        } else {
            completion(content);
        }
    }
    std::shared_ptr<Stream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                       std::weak_ptr<StreamDelegate> delegate) override {
        auto stream = std::make_shared<FakeStream>(std::move(filter), configuration, std::move(delegate),
                                                   holdStart, holdStop, addOutputError, startError);
        // The service shares ownership, so a stream can still be inspected after the code under
        // test has let go of it.
        streams.push_back(stream);
        return stream;
    }

    void completeContent() {
        auto completion = std::move(pendingContent.front());
        pendingContent.erase(pendingContent.begin());
        // `content` is read now, not when it was asked for, so a test can change the answer while
        // the request waits.
        completion(content);
    }

    // Music (pid 4242) and one display.
    static ShareableContent musicContent(int pid = 4242) {
        ShareableContent c;
        // The Music entry comes second, so code that simply took the first application would get
        // pid 17.
        c.applications = {{"org.example.Other", 17}, {"com.apple.Music", pid}};
        c.displays = {{1, Rect(0, 0, 1440, 900)}};
        return c;
    }

    std::shared_ptr<FakeStream> lastStream() const { return streams.empty() ? nullptr : streams.back(); }

    bool preflight = true;
    bool request = true;
    int preflightCalls = 0;
    int requestCalls = 0;
    ShareableContentResult content = musicContent();
    bool holdContent = false;
    std::vector<std::function<void(ShareableContentResult)>> pendingContent;
    // One pair per request, in argument order: excludingDesktopWindows, then onScreenWindowsOnly.
    std::vector<std::pair<bool, bool>> contentFlags;
    // This and the three fields below apply to streams made afterwards; existing streams keep the
    // values they were created with.
    bool holdStart = false;
    bool holdStop = false;
    std::optional<CaptureError> addOutputError;
    std::optional<CaptureError> startError;
    std::vector<std::shared_ptr<FakeStream>> streams;
};

}  // namespace velmora::platform
