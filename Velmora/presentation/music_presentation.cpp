#include "Velmora/presentation/music_presentation.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "Velmora/platform/text.h"

namespace velmora::presentation {

using platform::AXElement;
using platform::Packet;
using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

constexpr const char* kTrackDisplayDescription = "LCD section";
constexpr const char* kSeparator = " \u2014 ";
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

std::optional<Rect> rectOf(const Packet& node) {
    auto frame = node.find("frame");
    if (frame == node.end() || !frame->is_array() || frame->size() != 4) return std::nullopt;
    for (const auto& n : *frame) {
        if (!n.is_number()) return std::nullopt;
    }
    return Rect((*frame)[0].get<double>(), (*frame)[1].get<double>(), (*frame)[2].get<double>(),
                (*frame)[3].get<double>());
}

std::string textOf(const Packet& node, const char* key) {
    auto it = node.find(key);
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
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
// lists and the budget are shared by every visit. The attributes of a row of
// siblings are asked together, as far as the budget can still reach; each
// sibling is then visited in order exactly as if it had been read alone.
class Walk {
public:
    explicit Walk(Rect window) : window_(window) {}

    void visitAll(std::vector<AXElement> elements, int depth, bool inToolbar) {
        if (budget_ <= 0 || depth > MusicPresentation::kDeepestDepth) return;
        if (elements.size() > static_cast<std::size_t>(budget_)) elements.resize(budget_);
        for (auto& element : elements) element.setMessagingTimeout(MusicPresentation::kMessagingTimeout);
        const std::size_t n = elements.size();

        // First the role and frame of every sibling, then title, description,
        // value and children of those recorded: two rounds of requests per
        // row. Children are asked only where they can still be visited.
        std::vector<platform::AXRead> reads;
        for (const auto& element : elements) {
            reads.push_back({element, "AXRole"});
            reads.push_back({element, "AXPosition"});
            reads.push_back({element, "AXSize"});
        }
        auto first = AXElement::copyAttributeValues(reads);
        std::vector<std::string> roles(n);
        std::vector<std::optional<Rect>> frames(n);
        std::vector<bool> recorded(n), texts(n);
        for (std::size_t i = 0; i < n; ++i) {
            roles[i] = textIn(first[3 * i]);
            if (skippedRole(roles[i])) continue;
            frames[i] = frameIn(first[3 * i + 1], first[3 * i + 2]);
            recorded[i] = !cutByBand(roles[i], frames[i], inToolbar);
            texts[i] = recorded[i] && roles[i] == "AXStaticText";
        }

        constexpr std::size_t kNone = SIZE_MAX;
        std::vector<std::size_t> titleAt(n, kNone), descriptionAt(n, kNone), valueAt(n, kNone),
            childrenAt(n, kNone);
        reads.clear();
        auto ask = [&](std::vector<std::size_t>& at, std::size_t i, std::string_view name) {
            at[i] = reads.size();
            reads.push_back({elements[i], name});
        };
        for (std::size_t i = 0; i < n; ++i) {
            if (!recorded[i]) continue;
            ask(titleAt, i, "AXTitle");
            ask(descriptionAt, i, "AXDescription");
            if (texts[i]) ask(valueAt, i, "AXValue");
            // Each earlier sibling takes at least one visit, this one another.
            bool reachable = static_cast<std::size_t>(budget_) > i + 1;
            if (reachable && depth + 1 <= MusicPresentation::kDeepestDepth) ask(childrenAt, i, "AXChildren");
        }
        auto second = AXElement::copyAttributeValues(reads);
        auto answer = [&](const std::vector<std::size_t>& at,
                          std::size_t i) -> std::optional<platform::AXValue> {
            return at[i] == kNone ? std::nullopt : std::move(second[at[i]]);
        };
        std::vector<std::optional<platform::AXValue>> titles(n), descriptions(n), values(n);
        std::vector<std::vector<AXElement>> children(n);
        for (std::size_t i = 0; i < n; ++i) {
            titles[i] = answer(titleAt, i);
            descriptions[i] = answer(descriptionAt, i);
            values[i] = answer(valueAt, i);
            children[i] = childrenIn(answer(childrenAt, i));
        }

        for (std::size_t i = 0; i < n; ++i) {
            if (budget_ <= 0) return;
            --budget_;
            if (!recorded[i]) continue;
            const std::string& role = roles[i];
            Packet node{{"role", role},
                        {"title", textIn(titles[i])},
                        {"description", textIn(descriptions[i])},
                        {"depth", depth}};
            if (texts[i]) node["value"] = textIn(values[i]);
            if (frames[i]) {
                node["frame"] = listOf(*frames[i]);
                if (isCandidate(*frames[i])) {
                    node["imageIndex"] = images_.size();
                    images_.push_back(*frames[i]);
                }
            }
            if (!textOf(node, "title").empty() || !textOf(node, "description").empty() ||
                role == "AXStaticText" || role == "AXImage") {
                nodes_.push_back(std::move(node));
            }
            visitAll(std::move(children[i]), depth + 1, inToolbar || role == "AXToolbar");
        }
    }

    Packet& nodes() { return nodes_; }
    std::vector<Rect>& images() { return images_; }

private:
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
};

// Title, artist and album from the texts inside the track display, read top
// to bottom: the first is the title, the first later one holding the
// separator is artist and album.
Packet metadataOf(const Packet& nodes) {
    std::optional<Rect> display;
    for (const auto& node : nodes) {
        if (textOf(node, "description") != kTrackDisplayDescription) continue;
        if ((display = rectOf(node))) break;
    }
    if (!display) return Packet::object();

    std::vector<std::pair<double, std::string>> texts;
    for (const auto& node : nodes) {
        if (textOf(node, "role") != "AXStaticText") continue;
        auto frame = rectOf(node);
        if (!frame || !containsRect(*display, *frame)) continue;
        auto value = node.find("value");
        if (value == node.end() || !value->is_string() || value->get_ref<const std::string&>().empty())
            continue;
        texts.emplace_back(frame->minY(), value->get<std::string>());
    }
    std::stable_sort(texts.begin(), texts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (texts.empty()) return Packet::object();
    const std::string& title = texts.front().second;
    for (std::size_t i = 1; i < texts.size(); ++i) {
        const std::string& text = texts[i].second;
        auto at = text.find(kSeparator);
        if (at == std::string::npos) continue;
        std::string artist = text.substr(0, at);
        std::string album = text.substr(at + std::string_view(kSeparator).size());
        return Packet{{"title", title},
                      {"artist", artist},
                      {"album", album},
                      {"trackKey", title + " | " + artist + " | " + album}};
    }
    return Packet::object();
}

MusicPresentation::Inspection withoutWindow(const char* state) {
    return {Packet{{"state", state}, {"nodes", Packet::array()}, {"images", Packet::array()}}, {}};
}

}  // namespace

MusicPresentation::MusicPresentation(platform::Runtime& runtime, platform::Accessibility& accessibility,
                                     platform::Workspace& workspace)
    : main_(runtime.mainThread()),
      accessibility_(accessibility),
      workspace_(workspace),
      queue_(runtime.makeQueue(kQueueLabel, platform::QualityOfService::utility)),
      value_{{"state", "waiting"}, {"nodes", Packet::array()}, {"images", Packet::array()}},
      self_(std::make_shared<MusicPresentation*>(this)) {}

MusicPresentation::~MusicPresentation() {
    // An inspection still on its way finds nobody to publish to.
    self_.reset();
    queue_.reset();
}

MusicPresentation::Inspection MusicPresentation::inspect(platform::Accessibility& accessibility,
                                                         const platform::Workspace& workspace) {
    if (!accessibility.isProcessTrusted()) return withoutWindow("unavailable");
    auto running = workspace.runningApplications(kBundleIdentifier);
    if (running.empty()) return withoutWindow("unavailable");
    std::int32_t pid = running.front().processIdentifier;

    AXElement application = bounded(accessibility.applicationElement(pid, kMessagingTimeout));
    auto windows = application.copyAttribute<std::vector<AXElement>>("AXWindows");
    if (!windows || windows->empty()) return withoutWindow("noWindow");
    // The window's frame, state and children come in one round; the last
    // two only count when it has a frame.
    AXElement window = bounded(windows->front());
    auto answers = AXElement::copyAttributeValues(
        {{window, "AXPosition"}, {window, "AXSize"}, {window, "AXMinimized"}, {window, "AXChildren"}});
    auto windowFrame = frameIn(answers[0], answers[1]);
    if (!windowFrame) return withoutWindow("noWindow");
    const bool* isMinimized = answers[2] ? std::get_if<bool>(&*answers[2]) : nullptr;
    bool minimized = isMinimized && *isMinimized;

    Walk walk(*windowFrame);
    walk.visitAll(childrenIn(std::move(answers[3])), 0, false);

    Packet images = Packet::array();
    for (const auto& rect : walk.images()) images.push_back(listOf(rect));
    Packet packet{{"state", minimized ? "minimized" : "ready"}, {"pid", pid},
                  {"windowFrame", listOf(*windowFrame)},        {"metadata", metadataOf(walk.nodes())},
                  {"nodes", std::move(walk.nodes())},           {"images", std::move(images)}};
    return {std::move(packet), std::move(walk.images())};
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
            ++presentation.revision_;
            inspection->packet["revision"] = presentation.revision_;
            presentation.value_ = std::move(inspection->packet);
            presentation.images_ = std::move(inspection->images);
            presentation.busy_ = false;
            if (presentation.onChange) presentation.onChange();
        });
    });
}

}  // namespace velmora::presentation
