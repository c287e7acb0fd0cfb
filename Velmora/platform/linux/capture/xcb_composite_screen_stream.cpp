/*
 * Runs one worker thread per started stream that finds a window, redirects it off-screen, and
 * turns the damage reported on it into scaled BGRA frames. Control goes from startCapture to work,
 * which builds a Session, calls setUp and, if that succeeds, run, and ends with Shared::finish;
 * frames go from Session::read through Shared::deliver to the output's queue. The caller's thread
 * and the worker meet in Shared, whose mutex guards the stop flag, phase, output, queue and
 * pending stop completions. A stop sets the flag before writing to the eventfd, so the woken
 * worker finds it set.
 */
#include "Velmora/platform/linux/capture/xcb_composite_screen_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "Velmora/platform/image_scaling.h"
#include "Velmora/platform/linux/capture/xcb_client_windows.h"
#include "Velmora/platform/linux/capture/xcb_reply.h"

namespace velmora::platform {

using SteadyClock = std::chrono::steady_clock;

namespace {

using xcb::owned;

enum Code : long { cannotConnect = 1, extensionMissing, noWindow, redirectFailed, alreadyStarted, notScreen };

CaptureError failure(Code code, std::string sentence) {
    return {x11CaptureErrorDomain, code, std::move(sentence)};
}

// Shared edges count as contained, so a source rectangle equal to the window's frame passes.
bool containsRect(const Rect& outer, const Rect& inner) {
    return inner.minX() >= outer.minX() && inner.minY() >= outer.minY() && inner.maxX() <= outer.maxX() &&
           inner.maxY() <= outer.maxY();
}

// How one colour channel sits in a pixel value.
struct Channel {
    int shift = 0;
    int bits = 0;
    // Brings the channel to 8 bits. Wider ones drop their low bits (10 bits: 1023 >> 2 = 255);
    // narrower ones are stretched over the full range (5 bits: 16 * 255 / 31 = 131, and 31 gives
    // 255). A channel without bits reads as 255, which makes a window without alpha opaque.
    std::uint8_t of(std::uint32_t pixel) const {
        if (bits == 0) return 255;
        std::uint32_t v = (pixel >> shift) & ((1u << bits) - 1);
        return static_cast<std::uint8_t>(bits >= 8 ? v >> (bits - 8) : v * 255 / ((1u << bits) - 1));
    }
};

// Takes the mask's bits to be contiguous: 0x00ff00 gives shift 8 and 8 bits. A zero mask returns
// early, as its count of trailing zeros would be 32, no usable shift.
Channel channelOf(std::uint32_t mask) {
    if (mask == 0) return {};
    return {std::countr_zero(mask), std::popcount(mask)};
}

// Which pixels of the source rectangle have been repainted since the expose.
class Coverage {
public:
    Coverage(int width, int height)
        : width_(width), height_(height), cells_(static_cast<std::size_t>(width) * height, false) {}
    // Takes a rectangle relative to the source rectangle and clips it: add(-5, 0, 10, 1) marks
    // columns 0 to 4 of the first row. A cell is counted when it is first marked, so overlapping
    // repaints cannot make the area look complete too early.
    void add(int x, int y, int w, int h) {
        int x0 = std::max(x, 0), y0 = std::max(y, 0);
        int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
        for (int row = y0; row < y1; ++row) {
            for (int col = x0; col < x1; ++col) {
                auto cell = cells_.begin() + static_cast<std::ptrdiff_t>(row) * width_ + col;
                if (!*cell) {
                    *cell = true;
                    ++covered_;
                }
            }
        }
    }
    bool complete() const { return covered_ == cells_.size(); }

private:
    int width_;
    int height_;
    std::vector<bool> cells_;
    std::size_t covered_ = 0;
};

}  // namespace

// Held by both the stream and the worker through shared_ptr, so it stays alive for a worker that
// outlasts its stream. The filter, configuration, delegate and self are set before the thread
// starts and are read without the lock.
struct XCompositeScreenStream::Shared {
    ContentFilter filter;
    StreamConfiguration configuration;
    std::weak_ptr<StreamDelegate> delegate;
    std::weak_ptr<Stream> self;
    // Makes the worker's poll return early. Nothing reads it back, so once written it stays
    // readable and later polls return at once as well.
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    std::mutex mutex;
    enum class Phase { idle, running, stopped } phase = Phase::idle;
    bool stopRequested = false;
    std::weak_ptr<StreamOutput> output;
    std::shared_ptr<SerialQueue> queue;
    std::vector<CaptureCompletion> stopCompletions;

    ~Shared() {
        if (wake >= 0) close(wake);
    }

    bool stopping() {
        std::lock_guard lock(mutex);
        return stopRequested;
    }

    // The queued block holds a copy of the weak output and resolves it when it runs, so a waiting
    // frame does not keep the receiver alive. Without a queue the frame is dropped.
    void deliver(const SampleBuffer& buffer) {
        std::lock_guard lock(mutex);
        if (stopRequested || !queue) return;
        queue->async([output = output, buffer] {
            if (auto receiver = output.lock())
                receiver->didOutputSampleBuffer(buffer, StreamOutputType::screen);
        });
    }

    // Ends the stream: later stops complete at once, pending ones now.
    void finish() {
        // The completions are swapped out under the lock and called after it is released, so one
        // of them may call stopCapture without deadlocking on the mutex.
        std::vector<CaptureCompletion> completions;
        {
            std::lock_guard lock(mutex);
            phase = Phase::stopped;
            completions.swap(stopCompletions);
        }
        for (auto& completion : completions) completion(std::nullopt);
    }
};

namespace {

// Everything of one capture on the X server, owned by the worker thread.
class Session {
public:
    explicit Session(XCompositeScreenStream::Shared& shared) : shared_(shared) {}
    // Also runs after a setUp that failed halfway, hence the checks of how far it got. The round
    // trip at the end makes the server process the destroy and unredirect requests before the
    // connection closes.
    ~Session() {
        if (!connection_) return;
        if (damage_ != XCB_NONE) xcb_damage_destroy(connection_, damage_);
        if (redirected_)
            xcb_composite_unredirect_window(connection_, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        sync();
        xcb_disconnect(connection_);
    }

    // Returns nothing on success, with the first expose already sent. The order matters: the
    // window is chosen before its visual is read, and damage is being reported before the expose
    // whose repaint it has to show.
    std::optional<CaptureError> setUp() {
        const auto& config = shared_.configuration;
        if (config.width <= 0 || config.height <= 0 || config.pixelFormat != pixelFormatBGRA) {
            return failure(notScreen, "The stream is not configured for BGRA frames of a size.");
        }
        int screenNumber = 0;
        connection_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(connection_)) {
            const char* name = std::getenv("DISPLAY");
            return failure(cannotConnect, name && *name ? "The X display cannot be reached."
                                                        : "There is no X display (DISPLAY is not set) to read "
                                                          "windows from.");
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) return failure(cannotConnect, "The X display has no such screen.");
        screen_ = it.data;

        const auto* composite = xcb_get_extension_data(connection_, &xcb_composite_id);
        const auto* damage = xcb_get_extension_data(connection_, &xcb_damage_id);
        if (!composite || !composite->present || !damage || !damage->present) {
            return failure(extensionMissing, "The X display offers no window compositing.");
        }
        // The server assigns event numbers to extensions at run time, so handle needs this base to
        // recognise a damage event.
        damageEvent_ = damage->first_event;
        // Each extension is told the client's version before its other requests are used; the
        // replies are waited for and dropped.
        free(xcb_composite_query_version_reply(connection_, xcb_composite_query_version(connection_, 0, 4),
                                               nullptr));
        free(xcb_damage_query_version_reply(connection_, xcb_damage_query_version(connection_, 1, 1),
                                            nullptr));

        // The source rectangle in root coordinates, then the topmost window
        // of the filter's applications that holds all of it.
        const Rect display = shared_.filter.display.frame;
        Rect source = config.sourceRect.value_or(Rect(0, 0, display.width(), display.height()));
        // With a display at (1920, 0), a source at (100, 50) lies at (2020, 50) on root. In a
        // window whose frame starts at (2000, 30), that makes x_ and y_ both 20.
        Rect onRoot(source.minX() + display.minX(), source.minY() + display.minY(), source.width(),
                    source.height());
        std::set<int> pids;
        for (const auto& app : shared_.filter.includedApplications) pids.insert(app.processID);
        std::optional<X11ClientWindow> chosen;
        // The list runs from the topmost window down, so the first one that fits is the answer.
        for (auto& window : x11ClientWindows(connection_, screen_->root)) {
            if (window.viewable && window.pid && pids.contains(*window.pid) &&
                containsRect(window.frame, onRoot)) {
                chosen = std::move(window);
                break;
            }
        }
        if (!chosen) return failure(noWindow, "No window of the application shows that part of the screen.");
        window_ = chosen->id;
        // Source + display origin - the window's root origin.
        x_ = static_cast<int>(std::lround(onRoot.minX() - chosen->frame.minX()));
        y_ = static_cast<int>(std::lround(onRoot.minY() - chosen->frame.minY()));
        // A rectangle thinner than half a pixel would round to 0. xcb_clear_area takes a zero size
        // as "up to the window's edge", and read divides by the height.
        width_ = std::max(1, static_cast<int>(std::lround(onRoot.width())));
        height_ = std::max(1, static_cast<int>(std::lround(onRoot.height())));
        if (!readVisual()) return failure(noWindow, "The application's window went away.");

        // Asks for the unmap and destroy events by which handle learns that the window has gone.
        const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, window_, XCB_CW_EVENT_MASK, &events);
        // The checked form waits for the server's verdict, so a refusal becomes the result of the
        // start instead of an error event later. Automatic redirection leaves it to the server to
        // keep painting the window on the screen.
        if (auto* error =
                xcb_request_check(connection_, xcb_composite_redirect_window_checked(
                                                   connection_, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC))) {
            free(error);
            return failure(redirectFailed, "The application's window cannot be read.");
        }
        redirected_ = true;
        damage_ = xcb_generate_id(connection_);
        // At the raw level every damaged rectangle arrives as an event of its own, so the damage
        // region need not be subtracted between frames.
        xcb_damage_create(connection_, damage_, window_, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        // Whatever was reported before the expose tells nothing about it.
        sync();
        while (auto* event = xcb_poll_for_event(connection_)) free(event);
        coverage_.emplace(width_, height_);
        expose();
        if (gone_) return failure(noWindow, "The application's window went away.");
        return std::nullopt;
    }

    // Until a stop is asked for or the window goes away.
    void run() {
        // The interval is in seconds: a value of 1 with timescale 60 is about 16.7 ms. A timescale
        // of zero or less sets no limit on the frame rate. The step between repeated exposes is at
        // least 50 ms, whatever the interval.
        const double interval = shared_.configuration.minimumFrameInterval.timescale > 0
                                    ? static_cast<double>(shared_.configuration.minimumFrameInterval.value) /
                                          shared_.configuration.minimumFrameInterval.timescale
                                    : 0.0;
        const auto step = std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(std::max(interval, 0.05)));
        auto nextExpose = SteadyClock::now() + step;
        auto nextFrame = SteadyClock::now();
        bool dirty = false;
        while (!shared_.stopping()) {
            pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {shared_.wake, POLLIN, 0}};
            auto now = SteadyClock::now();
            // Before the rectangle is fully repainted the next deadline is the repeated expose;
            // after that it is the next permitted frame if there is damage to show, or one second
            // if there is none.
            auto until = complete_ ? (dirty ? nextFrame : now + std::chrono::seconds(1)) : nextExpose;
            // Rounding up keeps the loop from spinning: with 0.4 ms left, rounding down would poll
            // with 0 again and again. The lower bound matters because poll takes a negative
            // timeout as no timeout.
            int wait = static_cast<int>(std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 0, 1000));
            poll(fds, 2, wait);
            while (auto* event = xcb_poll_for_event(connection_)) {
                handle(event, dirty);
                free(event);
            }
            if (xcb_connection_has_error(connection_)) gone_ = true;
            if (gone_) break;
            now = SteadyClock::now();
            if (complete_ && dirty && now >= nextFrame) {
                // Cleared before the read, so damage handled afterwards asks for another frame.
                // The next frame time counts from now and not from the last deadline, so a delay
                // is not followed by a burst.
                dirty = false;
                nextFrame = now + std::chrono::duration_cast<SteadyClock::duration>(
                                      std::chrono::duration<double>(interval));
                if (auto frame = read()) shared_.deliver(*frame);
            }
            // A repaint that never came: ask again, once per interval.
            if (!complete_ && now >= nextExpose) {
                expose();
                nextExpose = now + step;
            }
        }
        // A stop that was asked for is not reported as an error, even if the window vanished at
        // the same moment. The delegate is called on the worker thread, and both references are
        // held for the length of the call.
        if (gone_ && !shared_.stopping()) {
            if (auto self = shared_.self.lock()) {
                if (auto delegate = shared_.delegate.lock()) {
                    delegate->didStopWithError(self,
                                               failure(noWindow, "The application's window went away."));
                }
            }
        }
    }

private:
    // A request with a reply serves as a barrier: the server handles a connection's requests in
    // order, so when this reply is in, the earlier requests are done and the events they caused
    // have arrived.
    void sync() { free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    // The second argument asks for Expose events, which tell the window's owner to repaint the
    // rectangle. The flush is needed because nothing here waits for a reply, and the request would
    // otherwise stay in the output buffer.
    void expose() {
        xcb_clear_area(connection_, 1, window_, static_cast<std::int16_t>(x_), static_cast<std::int16_t>(y_),
                       static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_));
        xcb_flush(connection_);
    }

    bool readVisual() {
        auto attributes = owned(xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, window_), nullptr));
        auto geometry =
            owned(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window_), nullptr));
        if (!attributes || !geometry) return false;
        depth_ = geometry->depth;
        // Eight bits per colour in the usual order, kept if the window's visual is not among those
        // the screen lists.
        red_ = channelOf(0xff0000);
        green_ = channelOf(0x00ff00);
        blue_ = channelOf(0x0000ff);
        for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d)) {
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
                if (v.data->visual_id != attributes->visual) continue;
                red_ = channelOf(v.data->red_mask);
                green_ = channelOf(v.data->green_mask);
                blue_ = channelOf(v.data->blue_mask);
            }
        }
        // A 32-bit window keeps its alpha in the bits no colour uses.
        std::uint32_t colours = (((1u << red_.bits) - 1) << red_.shift) |
                                (((1u << green_.bits) - 1) << green_.shift) |
                                (((1u << blue_.bits) - 1) << blue_.shift);
        // With the usual masks the colours cover 0x00ffffff, so the rest is 0xff000000: shift 24,
        // 8 bits. At other depths the empty channel yields 255.
        alpha_ = depth_ == 32 ? channelOf(~colours) : Channel{};
        return true;
    }

    // Sorts one event into "window gone", "rectangle damaged" or nothing; the caller frees it. The
    // mask strips the bit that marks events sent by another client, and type 0 is an error from an
    // unchecked request.
    void handle(xcb_generic_event_t* event, bool& dirty) {
        std::uint8_t type = event->response_type & 0x7f;
        if (type == 0) {
            auto* error = reinterpret_cast<xcb_generic_error_t*>(event);
            if (error->error_code == XCB_WINDOW || error->error_code == XCB_DRAWABLE) gone_ = true;
        } else if (type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
            auto* damage = reinterpret_cast<xcb_damage_notify_event_t*>(event);
            const auto& a = damage->area;
            // Damage is in window coordinates, like x_ and y_. Rectangles that merely meet do not
            // touch: with x_ = 20, damage that ends at column 20 is ignored.
            bool touches =
                a.x < x_ + width_ && a.x + a.width > x_ && a.y < y_ + height_ && a.y + a.height > y_;
            if (!touches) return;
            if (!complete_) {
                coverage_->add(a.x - x_, a.y - y_, a.width, a.height);
                complete_ = coverage_->complete();
            }
            // Also set while coverage is incomplete, when run takes no frame yet. The event that
            // completes the coverage therefore leaves the first frame due without further damage.
            dirty = true;
        } else if (type == XCB_DESTROY_NOTIFY) {
            if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window_) gone_ = true;
        } else if (type == XCB_UNMAP_NOTIFY) {
            // An unmapped window has no contents to read, so hiding it ends the stream just as
            // destroying it does.
            if (reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == window_) gone_ = true;
        }
    }

    // The source rectangle from the window's pixmap, scaled; absent when any
    // part of it cannot be read.
    std::optional<SampleBuffer> read() {
        // The pixmap is named afresh for each frame, because a window gets a new one when it is
        // resized or mapped again and an old name would go on showing the old contents.
        xcb_pixmap_t pixmap = xcb_generate_id(connection_);
        xcb_composite_name_window_pixmap(connection_, window_, pixmap);
        xcb_generic_error_t* error = nullptr;
        auto image = owned(xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, static_cast<std::int16_t>(x_),
                          static_cast<std::int16_t>(y_), static_cast<std::uint16_t>(width_),
                          static_cast<std::uint16_t>(height_), ~0u),
            &error));
        xcb_free_pixmap(connection_, pixmap);
        if (error) {
            if (error->error_code == XCB_WINDOW || error->error_code == XCB_DRAWABLE ||
                error->error_code == XCB_MATCH) {
                // A match error, such as a rectangle that no longer fits inside a shrunken window,
                // costs just this frame. The other two mean that the window or its pixmap does not
                // exist, and run then ends the stream.
                gone_ = gone_ || error->error_code != XCB_MATCH;
            }
            free(error);
            return std::nullopt;
        }
        if (!image) return std::nullopt;
        const std::size_t bytes = xcb_get_image_data_length(image.get());
        // The row length is derived from the reply: 921600 bytes over 360 rows are 2560 bytes, or
        // 640 pixels of four bytes. Images with a lower depth or shorter rows are not read, as the
        // loop below steps four bytes per pixel.
        const std::size_t stride = bytes / static_cast<std::size_t>(height_);
        if (image->depth < 24 || stride < static_cast<std::size_t>(width_) * 4) return std::nullopt;
        const std::uint8_t* data = xcb_get_image_data(image.get());
        const bool lsbFirst = xcb_get_setup(connection_)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width_) * height_ * 4);
        for (int row = 0; row < height_; ++row) {
            const std::uint8_t* in = data + row * stride;
            std::uint8_t* out = bgra.data() + static_cast<std::size_t>(row) * width_ * 4;
            for (int col = 0; col < width_; ++col, in += 4, out += 4) {
                // Puts the pixel value together in the server's byte order, so that the visual's
                // masks apply whatever the order of this machine.
                std::uint32_t pixel = lsbFirst
                                          ? (in[0] | in[1] << 8 | in[2] << 16 | std::uint32_t(in[3]) << 24)
                                          : (in[3] | in[2] << 8 | in[1] << 16 | std::uint32_t(in[0]) << 24);
                out[0] = blue_.of(pixel);
                out[1] = green_.of(pixel);
                out[2] = red_.of(pixel);
                out[3] = alpha_.of(pixel);
            }
        }
        const auto& config = shared_.configuration;
        auto pixels = std::make_shared<std::vector<std::uint8_t>>(scaleBGRA(
            bgra.data(), width_, height_, static_cast<std::size_t>(width_) * 4, config.width, config.height));
        SampleBuffer buffer;
        buffer.imageBuffer =
            ImageBuffer{config.width, config.height, static_cast<std::size_t>(config.width) * 4,
                        pixelFormatBGRA, pixels->data()};
        buffer.attachments = {SampleAttachments{0}};
        // The image buffer holds a bare pointer into the vector, and this reference keeps the
        // vector alive while the sample waits in a queue. Moving the shared_ptr leaves the pixels
        // where they are.
        buffer.storage = std::move(pixels);
        return buffer;
    }

    XCompositeScreenStream::Shared& shared_;
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    std::uint8_t damageEvent_ = 0;
    xcb_window_t window_ = XCB_NONE;
    xcb_damage_damage_t damage_ = XCB_NONE;
    bool redirected_ = false;
    int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
    int depth_ = 24;
    Channel red_, green_, blue_, alpha_;
    std::optional<Coverage> coverage_;
    bool complete_ = false;
    bool gone_ = false;
};

// The thread's body. It calls started once, with the error or with nothing, before any frame is
// delivered. The inner block destroys the session first, so the window is unredirected and the
// connection closed by the time finish runs the stop completions.
void work(std::shared_ptr<XCompositeScreenStream::Shared> shared, CaptureCompletion started) {
    {
        Session session(*shared);
        auto error = session.setUp();
        if (error) {
            started(std::move(error));
        } else {
            {
                std::lock_guard lock(shared->mutex);
                shared->phase = XCompositeScreenStream::Shared::Phase::running;
            }
            started(std::nullopt);
            session.run();
        }
    }
    shared->finish();
}

}  // namespace

XCompositeScreenStream::XCompositeScreenStream(ContentFilter filter, StreamConfiguration configuration,
                                               std::weak_ptr<StreamDelegate> delegate)
    : shared_(std::make_shared<Shared>()) {
    shared_->filter = std::move(filter);
    shared_->configuration = std::move(configuration);
    shared_->delegate = std::move(delegate);
}

XCompositeScreenStream::~XCompositeScreenStream() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopRequested = true;
    }
    std::uint64_t one = 1;
    // Cuts short a poll that could otherwise last up to a second, which the join below would have
    // to sit out.
    [[maybe_unused]] auto written = write(shared_->wake, &one, sizeof one);
    if (!worker_.joinable()) return;
    // Dropped from inside its own completion: the worker ends by itself.
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

std::optional<CaptureError> XCompositeScreenStream::addStreamOutput(std::weak_ptr<StreamOutput> output,
                                                                    StreamOutputType type,
                                                                    std::shared_ptr<SerialQueue> queue) {
    if (type != StreamOutputType::screen)
        return failure(notScreen, "This stream records windows, not sound.");
    std::lock_guard lock(shared_->mutex);
    // Replaces any earlier output. This may happen while capturing, since deliver reads both
    // members under the same lock.
    shared_->output = std::move(output);
    shared_->queue = std::move(queue);
    return std::nullopt;
}

std::optional<CaptureError> XCompositeScreenStream::removeStreamOutput(StreamOutputType type) {
    if (type != StreamOutputType::screen)
        return failure(notScreen, "This stream records windows, not sound.");
    std::lock_guard lock(shared_->mutex);
    // Later frames are dropped for want of a queue; one already queued has its own copy of the
    // output and may still arrive.
    shared_->output.reset();
    shared_->queue.reset();
    return std::nullopt;
}

void XCompositeScreenStream::startCapture(CaptureCompletion completion) {
    // The thread stays joinable after its work has ended, so a stream can be started once, and a
    // failed start cannot be repeated on the same object.
    if (worker_.joinable()) {
        completion(failure(alreadyStarted, "The stream has already been started."));
        return;
    }
    // Set before the thread exists, as the worker reads it without the lock. It stays empty unless
    // a shared_ptr owns the stream, and then the delegate would hear nothing of a lost window.
    shared_->self = weak_from_this();
    worker_ = std::thread(work, shared_, std::move(completion));
}

void XCompositeScreenStream::stopCapture(CaptureCompletion completion) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopRequested = true;
        // The phase is checked and the completion stored under the lock that finish takes to set
        // the phase. The completion is thus either collected by finish or called below, and not
        // lost between the two.
        if (worker_.joinable() && shared_->phase != Shared::Phase::stopped) {
            shared_->stopCompletions.push_back(std::move(completion));
            // A moved-from callable is in no state to rely on, and the test below has to see it
            // empty.
            completion = nullptr;
        }
    }
    if (completion) {
        completion(std::nullopt);
        return;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(shared_->wake, &one, sizeof one);
}

}  // namespace velmora::platform
