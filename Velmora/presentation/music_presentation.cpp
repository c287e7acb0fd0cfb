#include "Velmora/presentation/music_presentation.h"

#include "Velmora/music/track_text.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "Velmora/platform/music_application.h"
#include "Velmora/platform/text.h"

namespace velmora::presentation {

using platform::AXElement;
using platform::Packet;
using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

constexpr const char* kTrackDisplayDescription = "LCD section";
constexpr double kCandidateMin = 24;
constexpr double kCandidateMaxWidth = 180;
constexpr double kCandidateSkew = 8;

AXElement bounded(AXElement element) {
    element.setMessagingTimeout(MusicPresentation::kMessagingTimeout);
    return element;
}

// Touching edges count as inside; a rectangle with a side that is not a
// number is inside nothing.
bool containsRect(const Rect& outer, const Rect& inner) {
    return inner.minX() >= outer.minX() && inner.minY() >= outer.minY() && inner.maxX() <= outer.maxX() &&
           inner.maxY() <= outer.maxY() && inner.width() >= 0 && inner.height() >= 0;
}

Packet listOf(const Rect& r) {
    return Packet::array({r.minX(), r.minY(), r.width(), r.height()});
}

std::string textIn(const std::optional<platform::AXValue>& value) {
    const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
    return text ? platform::prefixOfGraphemes(*text, MusicPresentation::kTextLimit) : std::string();
}

// A frame that is not made of numbers counts as none: the packet could not
// be serialised with it.
std::optional<Rect> frameIn(const std::optional<platform::AXValue>& position,
                            const std::optional<platform::AXValue>& size) {
    const auto* origin = position ? std::get_if<Point>(&*position) : nullptr;
    const auto* extent = size ? std::get_if<Size>(&*size) : nullptr;
    if (!origin || !extent) return std::nullopt;
    Rect frame(*origin, *extent);
    for (double v : {frame.minX(), frame.minY(), frame.width(), frame.height()}) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    return frame;
}

// The first children of an "AXChildren" answer; none when it failed.
std::vector<AXElement> childrenIn(std::optional<platform::AXValue> answer) {
    auto* list = answer ? std::get_if<std::vector<AXElement>>(&*answer) : nullptr;
    if (!list) return {};
    if (list->size() > MusicPresentation::kChildLimit) list->resize(MusicPresentation::kChildLimit);
    return std::move(*list);
}

bool skippedRole(const std::string& role) {
    return role == "AXTable" || role == "AXOutline" || role == "AXTextField";
}

// The depth-first walk of the window's upper band; the window frame, the two
// lists and the budget are shared by every visit. The tree is read a level
// at a time first (every element of a level is asked its role and frame
// together, then the recorded ones their texts and children), as far as the
// budget can still reach; the visits then run over what was read, exactly
// as if each element had been read when it was visited.
class Walk {
public:
    explicit Walk(Rect window) : window_(window) {}

    void visitWindow(std::vector<AXElement> children) {
        std::vector<std::size_t> top = adopt(std::move(children), 0, false);
        read(top);
        visitAll(top);
    }

    Packet& nodes() { return nodes_; }
    std::vector<Rect>& images() { return images_; }
    // The track as the recorded texts of the track display show it.
    std::optional<music::TrackText> track() const;

private:
    static constexpr std::size_t kNone = SIZE_MAX;

    struct Element {
        AXElement handle;
        int depth;
        bool inToolbar;  // the flag it is visited with
        bool read = false;
        std::string role;
        std::optional<Rect> frame;
        bool recorded = false;
        std::string title, description, value;
        std::vector<std::size_t> children;
    };

    std::vector<std::size_t> adopt(std::vector<AXElement> handles, int depth, bool inToolbar) {
        std::vector<std::size_t> out;
        for (auto& handle : handles) {
            handle.setMessagingTimeout(MusicPresentation::kMessagingTimeout);
            out.push_back(elements_.size());
            Element& e = elements_.emplace_back();
            e.handle = std::move(handle);
            e.depth = depth;
            e.inToolbar = inToolbar;
        }
        return out;
    }

    // Reads `level` and every level below it that a visit can reach.
    void read(std::vector<std::size_t> level) {
        while (!level.empty()) {
            std::vector<platform::AXRead> reads;
            for (std::size_t i : level) {
                const AXElement& handle = elements_[i].handle;
                for (const char* name : {"AXRole", "AXPosition", "AXSize"}) reads.push_back({handle, name});
            }
            auto first = AXElement::copyAttributeValues(reads);
            for (std::size_t k = 0; k < level.size(); ++k) {
                Element& e = elements_[level[k]];
                e.read = true;
                e.role = textIn(first[3 * k]);
                if (skippedRole(e.role)) continue;
                e.frame = frameIn(first[3 * k + 1], first[3 * k + 2]);
                e.recorded = !cutByBand(e.role, e.frame, e.inToolbar);
            }

            // Where each element's first child would come in the visiting
            // order at the earliest: the elements not read yet may add visits,
            // never take any away.
            auto earliest = visitOrder();
            reads.clear();
            struct Asked {
                std::size_t element, title, description, value, children;
            };
            std::vector<Asked> asked;
            auto ask = [&](const Element& e, std::string_view name) {
                reads.push_back({e.handle, name});
                return reads.size() - 1;
            };
            for (std::size_t i : level) {
                const Element& e = elements_[i];
                if (!e.recorded) continue;
                Asked a{i, ask(e, "AXTitle"), ask(e, "AXDescription"), kNone, kNone};
                if (e.role == "AXStaticText") a.value = ask(e, "AXValue");
                bool reachable = earliest[i] + 1 < static_cast<std::size_t>(MusicPresentation::kVisitBudget);
                if (reachable && e.depth + 1 <= MusicPresentation::kDeepestDepth)
                    a.children = ask(e, "AXChildren");
                asked.push_back(a);
            }
            auto second = AXElement::copyAttributeValues(reads);
            std::vector<std::size_t> next;
            for (const auto& a : asked) {
                elements_[a.element].title = textIn(second[a.title]);
                elements_[a.element].description = textIn(second[a.description]);
                if (a.value != kNone) elements_[a.element].value = textIn(second[a.value]);
                if (a.children == kNone) continue;
                const Element& e = elements_[a.element];
                auto children = adopt(childrenIn(std::move(second[a.children])), e.depth + 1,
                                      e.inToolbar || e.role == "AXToolbar");
                elements_[a.element].children = children;
                next.insert(next.end(), children.begin(), children.end());
            }
            // Only the elements the budget can still reach are read.
            earliest = visitOrder();
            level.clear();
            for (std::size_t i : next) {
                if (earliest[i] < static_cast<std::size_t>(MusicPresentation::kVisitBudget))
                    level.push_back(i);
            }
        }
    }

    // The position of every element known so far in the visiting order of
    // the known tree (kNone for those left out).
    std::vector<std::size_t> visitOrder() const {
        std::vector<std::size_t> order(elements_.size(), kNone);
        std::size_t count = 0;
        std::vector<std::size_t> stack;
        for (std::size_t i = elements_.size(); i-- > 0;) {
            if (elements_[i].depth == 0) stack.push_back(i);
        }
        while (!stack.empty()) {
            std::size_t i = stack.back();
            stack.pop_back();
            order[i] = count++;
            const auto& kids = elements_[i].children;
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
        }
        return order;
    }

    void visitAll(const std::vector<std::size_t>& row) {
        for (std::size_t i : row) {
            if (budget_ <= 0) return;
            const Element& e = elements_[i];
            if (e.depth > MusicPresentation::kDeepestDepth || !e.read) return;
            --budget_;
            if (!e.recorded) continue;
            Packet node{
                {"role", e.role}, {"title", e.title}, {"description", e.description}, {"depth", e.depth}};
            if (e.role == "AXStaticText") node["value"] = e.value;
            if (e.frame) {
                node["frame"] = listOf(*e.frame);
                if (isCandidate(*e.frame)) {
                    node["imageIndex"] = images_.size();
                    images_.push_back(*e.frame);
                }
            }
            if (!e.title.empty() || !e.description.empty() || e.role == "AXStaticText" ||
                e.role == "AXImage") {
                nodes_.push_back(std::move(node));
                kept_.push_back(i);
            }
            visitAll(e.children);
        }
    }

    double bandLimit() const { return window_.minY() + MusicPresentation::kBand; }

    // Outside toolbars, an element whose top edge lies more than the band
    // below the window's top is left out with its subtree.
    bool cutByBand(const std::string& role, const std::optional<Rect>& frame, bool inToolbar) const {
        return !inToolbar && role != "AXToolbar" && frame && frame->minY() > bandLimit();
    }

    bool isCandidate(const Rect& frame) const {
        return frame.width() >= kCandidateMin && frame.width() <= kCandidateMaxWidth &&
               frame.height() >= kCandidateMin && std::abs(frame.width() - frame.height()) < kCandidateSkew &&
               containsRect(window_, frame) && frame.minY() < bandLimit();
    }

    Rect window_;
    Packet nodes_ = Packet::array();
    std::vector<Rect> images_;
    int budget_ = MusicPresentation::kVisitBudget;
    std::vector<Element> elements_;
    // The elements behind nodes_, in the same order.
    std::vector<std::size_t> kept_;
};

// Title, artist and album from the texts inside the track display, read top
// to bottom: the first is the title, the first later one holding the
// separator is artist and album.
std::optional<music::TrackText> Walk::track() const {
    const Element* display = nullptr;
    for (std::size_t i : kept_) {
        const Element& e = elements_[i];
        if (e.description == kTrackDisplayDescription && e.frame) {
            display = &e;
            break;
        }
    }
    if (!display) return std::nullopt;

    std::vector<std::pair<double, std::string>> texts;
    for (std::size_t i : kept_) {
        const Element& e = elements_[i];
        if (e.role != "AXStaticText" || !e.frame || !containsRect(*display->frame, *e.frame)) continue;
        if (e.value.empty()) continue;
        texts.emplace_back(e.frame->minY(), e.value);
    }
    return music::trackFromDisplayTexts(std::move(texts));
}

Packet metadataOf(const std::optional<music::TrackText>& track) {
    if (!track) return Packet::object();
    return Packet{{"title", track->title},
                  {"artist", track->artist},
                  {"album", track->album},
                  {"trackKey", track->key()}};
}

MusicPresentation::Inspection withoutWindow(MusicPresentation::WindowState state) {
    MusicPresentation::Inspection inspection;
    inspection.state = state;
    inspection.packet = Packet{
        {"state", MusicPresentation::nameOf(state)}, {"nodes", Packet::array()}, {"images", Packet::array()}};
    return inspection;
}

}  // namespace

MusicPresentation::MusicPresentation(platform::Runtime& runtime, platform::Accessibility& accessibility,
                                     platform::Workspace& workspace)
    : main_(runtime.mainThread()),
      accessibility_(accessibility),
      workspace_(workspace),
      queue_(runtime.makeQueue(kQueueLabel, platform::QualityOfService::utility)),
      value_(withoutWindow(WindowState::waiting).packet),
      changes_(runtime.mainThread(), accessibility),
      self_(std::make_shared<MusicPresentation*>(this)) {}

MusicPresentation::~MusicPresentation() {
    // An inspection still on its way finds nobody to publish to.
    self_.reset();
    queue_.reset();
}

const char* MusicPresentation::nameOf(WindowState state) {
    switch (state) {
        case WindowState::waiting:
            return "waiting";
        case WindowState::unavailable:
            return "unavailable";
        case WindowState::noWindow:
            return "noWindow";
        case WindowState::minimized:
            return "minimized";
        case WindowState::ready:
            return "ready";
    }
    return "waiting";
}

MusicPresentation::Inspection MusicPresentation::inspect(platform::Accessibility& accessibility,
                                                         const platform::Workspace& workspace) {
    if (!accessibility.isProcessTrusted()) return withoutWindow(WindowState::unavailable);
    auto running = workspace.runningApplications(kMusicBundleIdentifier);
    if (running.empty()) return withoutWindow(WindowState::unavailable);
    std::int32_t pid = running.front().processIdentifier;

    AXElement application = bounded(accessibility.applicationElement(pid, kMessagingTimeout));
    auto found = [&](Inspection inspection) {
        if (!application.isNull()) {
            inspection.application = application;
            inspection.pid = pid;
        }
        return inspection;
    };
    auto windows = application.copyAttribute<std::vector<AXElement>>("AXWindows");
    if (!windows || windows->empty()) return found(withoutWindow(WindowState::noWindow));
    // The window's frame, state and children come in one round; the last
    // two only count when it has a frame.
    AXElement window = bounded(windows->front());
    auto answers = AXElement::copyAttributeValues(
        {{window, "AXPosition"}, {window, "AXSize"}, {window, "AXMinimized"}, {window, "AXChildren"}});
    auto windowFrame = frameIn(answers[0], answers[1]);
    if (!windowFrame) return found(withoutWindow(WindowState::noWindow));
    const bool* isMinimized = answers[2] ? std::get_if<bool>(&*answers[2]) : nullptr;
    bool minimized = isMinimized && *isMinimized;

    Walk walk(*windowFrame);
    walk.visitWindow(childrenIn(std::move(answers[3])));

    Packet images = Packet::array();
    for (const auto& rect : walk.images()) images.push_back(listOf(rect));
    const WindowState state = minimized ? WindowState::minimized : WindowState::ready;
    auto track = walk.track();
    Packet packet{{"state", nameOf(state)},
                  {"pid", pid},
                  {"windowFrame", listOf(*windowFrame)},
                  {"metadata", metadataOf(track)},
                  {"nodes", std::move(walk.nodes())},
                  {"images", std::move(images)}};
    std::optional<std::string> trackKey;
    if (track) trackKey = track->key();
    Inspection inspection;
    inspection.state = state;
    inspection.trackKey = std::move(trackKey);
    inspection.packet = std::move(packet);
    inspection.images = std::move(walk.images());
    return found(std::move(inspection));
}

void MusicPresentation::refresh() {
    assert(main_.isCurrent());
    if (busy_) return;
    busy_ = true;
    queue_->async([&accessibility = accessibility_, &workspace = workspace_, &main = main_,
                   self = std::weak_ptr<MusicPresentation*>(self_)] {
        auto inspection = std::make_shared<Inspection>(inspect(accessibility, workspace));
        main.post([self, inspection] {
            auto alive = self.lock();
            if (!alive) return;
            MusicPresentation& presentation = **alive;
            Published& published = presentation.published_;
            published = {published.revision + 1, inspection->state, std::move(inspection->trackKey)};
            inspection->packet["revision"] = published.revision;
            presentation.value_ = std::move(inspection->packet);
            presentation.images_ = std::move(inspection->images);
            presentation.busy_ = false;
            presentation.changes_.follow(inspection->application, inspection->pid);
            if (presentation.onChange) presentation.onChange();
        });
    });
}

}  // namespace velmora::presentation
