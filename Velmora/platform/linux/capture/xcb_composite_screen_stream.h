#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "Velmora/platform/capture.h"

namespace velmora::platform {

// A screen stream of one application's window, read from the window's own
// pixmap through XComposite, so that another window lying over it is not in
// the image. The source rectangle (relative to the filter's display) is made
// window-relative, and the topmost window of the filter's applications that
// contains it is read. After the window is redirected, an expose of the
// rectangle is forced (a paused player may never repaint by itself, and the
// pixmap holds stale pixels until it does); the first frame is taken when
// the damage of that repaint is reported, later ones on later damage, at
// most one per minimum frame interval. Each frame is scaled to the
// configured size (BGRA) and carries the complete status.
//
// The stream speaks XCB on a connection and a thread of its own: X errors
// (the window can vanish mid-capture) are plain values there, never a
// process-wide handler. Starting fails when no such window is viewable or
// when no X server answers (a Wayland session without XWayland), with a
// sentence that says which; a window that goes away ends the stream through
// the delegate.
class XCompositeScreenStream final : public Stream,
                                     public std::enable_shared_from_this<XCompositeScreenStream> {
public:
    XCompositeScreenStream(ContentFilter filter, StreamConfiguration configuration,
                           std::weak_ptr<StreamDelegate> delegate);
    ~XCompositeScreenStream() override;

    std::optional<CaptureError> addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                                std::shared_ptr<SerialQueue> sampleHandlerQueue) override;
    std::optional<CaptureError> removeStreamOutput(StreamOutputType type) override;
    void startCapture(CaptureCompletion completion) override;
    void stopCapture(CaptureCompletion completion) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread worker_;
};

// The error domain of this stream's failures.
inline constexpr const char* x11CaptureErrorDomain = "org.velmora.X11Capture";

}  // namespace velmora::platform
