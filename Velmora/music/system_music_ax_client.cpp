#include "Velmora/music/system_music_ax_client.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "Velmora/platform/text.h"

namespace velmora::music {

using platform::AXElement;
using platform::Point;
using Availability = MusicAXSnapshot::Availability;
using Playback = MusicAXSnapshot::Playback;

namespace {

constexpr std::size_t kChildLimit = 40;
constexpr const char* kControlsTitle = "Controls";
constexpr const char* kTrackDisplayDescription = "LCD section";
constexpr const char* kProgressDescription = "progress bar";
constexpr const char* kSeparator = " \u2014 ";
constexpr int kSearchDepth = 7;
constexpr int kSearchVisits = 130;
constexpr int kDisplayDepth = 6;
constexpr int kDisplayVisits = 60;
constexpr double kTrackBudgetSeconds = 1.0;
constexpr std::size_t kTextLimit = 300;

// Every read sets the time-out first, as the platform asks of a handle.
AXElement bounded(AXElement element) {
    element.setMessagingTimeout(SystemMusicAXClient::kMessagingTimeout);
    return element;
}

std::string stringOf(const AXElement& element, const char* attribute) {
    return bounded(element).string(attribute).value_or("");
}

std::vector<AXElement> childrenOf(const AXElement& element) {
    return bounded(element).children(kChildLimit);
}

MusicAXSnapshot early(Availability availability, bool trusted, std::int32_t pid, const char* detail) {
    return MusicAXSnapshot{.availability = availability, .trusted = trusted, .pid = pid, .detail = detail};
}

bool offersPress(const AXElement& item) {
    auto actions = bounded(item).copyActionNames();
    return actions && std::find(actions->begin(), actions->end(), platform::ax::kPress) != actions->end();
}

// One attribute of each element, empty where absent or not a string.
std::vector<std::string> stringsOf(std::vector<AXElement> elements, const char* attribute) {
    for (auto& element : elements) element = bounded(element);
    auto values = AXElement::copyAttributeValueOfEach(elements, attribute);
    std::vector<std::string> out;
    for (auto& value : values) {
        auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
        out.push_back(text ? *text : std::string());
    }
    return out;
}

class TrackReader {
public:
    TrackReader(platform::Clock& clock, double deadline) : clock_(clock), deadline_(deadline) {}

    // `role` is the element's role when its parent has read it already.
    std::optional<AXElement> findDisplay(const AXElement& element, int depth,
                                         std::optional<std::string> role = std::nullopt) {
        if (depth > kSearchDepth || searchBudget_ <= 0 || clock_.uptime() >= deadline_) return std::nullopt;
        --searchBudget_;
        if (!role) role = stringOf(element, "AXRole");
        // The menu bar sits inside the window here, where elsewhere it is
        // not part of the window at all: it never holds the display.
        if (role == "AXTable" || role == "AXOutline" || role == "AXTextField" || role == "AXMenuBar") {
            return std::nullopt;
        }
        if (stringOf(element, "AXDescription") == kTrackDisplayDescription) return element;
        if (depth + 1 > kSearchDepth || searchBudget_ <= 0) return std::nullopt;  // no child would be visited
        auto children = childrenOf(element);
        auto roles = stringsOf(children, "AXRole");
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (auto found = findDisplay(children[i], depth + 1, roles[i])) return found;
        }
        return std::nullopt;
    }

    void readDisplay(const AXElement& element, int depth, std::optional<std::string> role = std::nullopt) {
        if (depth > kDisplayDepth || displayBudget_ <= 0 || clock_.uptime() >= deadline_) return;
        --displayBudget_;
        if (!role) role = stringOf(element, "AXRole");
        if (role == "AXStaticText") {
            readText(element);
        } else if (role == "AXSlider") {
            readSlider(element);
        }
        if (depth + 1 > kDisplayDepth || displayBudget_ <= 0) return;  // no child would be visited
        auto children = childrenOf(element);
        auto roles = stringsOf(children, "AXRole");
        for (std::size_t i = 0; i < children.size(); ++i) readDisplay(children[i], depth + 1, roles[i]);
    }

    std::optional<std::string> trackKey() {
        std::stable_sort(texts_.begin(), texts_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        if (texts_.empty()) return std::nullopt;
        const std::string& title = texts_.front().second;
        for (std::size_t i = 1; i < texts_.size(); ++i) {
            const std::string& text = texts_[i].second;
            auto at = text.find(kSeparator);
            if (at == std::string::npos) continue;
            std::string artist = text.substr(0, at);
            std::string album = text.substr(at + std::string_view(kSeparator).size());
            return music::trackKey(title, artist, album);
        }
        return std::nullopt;
    }

    std::optional<double> progress() const { return progress_; }

private:
    void readText(const AXElement& element) {
        auto text = bounded(element).string("AXValue");
        if (!text || text->empty()) return;
        auto position = bounded(element).copyAttribute<Point>("AXPosition");
        // A height that is not a number cannot be ordered against the others:
        // it counts as no position at all.
        if (!position || !std::isfinite(position->y)) return;
        texts_.emplace_back(position->y, platform::prefixOfGraphemes(*text, kTextLimit));
    }

    void readSlider(const AXElement& element) {
        if (stringOf(element, "AXDescription") != kProgressDescription) return;
        auto value = bounded(element).number("AXValue");
        if (!value) return;
        auto min = bounded(element).number("AXMinValue");
        if (!min) return;
        auto max = bounded(element).number("AXMaxValue");
        if (!max) return;
        double range = *max - *min;
        if (!(range > 0)) return;
        double fraction = (*value - *min) / range;
        if (std::isfinite(fraction) && fraction >= 0 && fraction <= 1) progress_ = fraction;
    }

    platform::Clock& clock_;
    double deadline_;
    int searchBudget_ = kSearchVisits;
    int displayBudget_ = kDisplayVisits;
    std::vector<std::pair<double, std::string>> texts_;
    std::optional<double> progress_;
};

}  // namespace

std::string trackKey(const std::string& title, const std::string& artist, const std::string& album) {
    return title + " | " + artist + " | " + album;
}

SystemMusicAXClient::SystemMusicAXClient(platform::Accessibility& accessibility,
                                         platform::Workspace& workspace, platform::Clock& clock)
    : accessibility_(accessibility), workspace_(workspace), clock_(clock) {}

MusicAXSnapshot SystemMusicAXClient::snapshot(bool includeTrack) {
    if (!accessibility_.isProcessTrusted()) {
        return early(Availability::permissionMissing, false, 0, detail::kPermissionMissing);
    }
    auto running = workspace_.runningApplications(kBundleIdentifier);
    if (running.empty()) return early(Availability::notRunning, true, 0, detail::kNotRunning);
    std::int32_t pid = running.front().processIdentifier;
    AXElement application = bounded(accessibility_.applicationElement(pid, kMessagingTimeout));

    auto menuBar = application.copyAttribute<AXElement>("AXMenuBar");
    if (!menuBar) return early(Availability::unavailable, true, pid, detail::kUnavailable);
    // The menus' titles, and below the candidates' roles, titles and enabled
    // states, are asked for all at once: the same answers as one by one, in
    // the time of about one request.
    auto menus = childrenOf(*menuBar);
    auto menuTitles = stringsOf(menus, "AXTitle");
    std::optional<AXElement> controls;
    for (std::size_t i = 0; i < menus.size(); ++i) {
        if (menuTitles[i] == kControlsTitle) {
            controls = menus[i];
            break;
        }
    }
    if (!controls) return early(Availability::unavailable, true, pid, detail::kUnavailable);

    std::vector<AXElement> candidates = childrenOf(*controls);
    std::size_t firstLevel = candidates.size();
    for (std::size_t i = 0; i < std::min<std::size_t>(2, firstLevel); ++i) {
        auto inner = childrenOf(candidates[i]);
        candidates.insert(candidates.end(), inner.begin(), inner.end());
    }

    auto roles = stringsOf(candidates, "AXRole");
    std::vector<AXElement> items;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (roles[i] == "AXMenuItem") items.push_back(candidates[i]);
    }
    auto titles = stringsOf(items, "AXTitle");
    std::vector<AXElement> recognised;
    std::vector<std::string> recognisedTitles;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& t = titles[i];
        if (t == "Play" || t == "Pause" || t == "Next Track" || t == "Previous Track") {
            recognised.push_back(items[i]);
            recognisedTitles.push_back(t);
        }
    }
    auto enabled = AXElement::copyAttributeValueOfEach(recognised, "AXEnabled");

    MusicAXSnapshot result = early(Availability::unavailable, true, pid, detail::kUnavailable);
    for (std::size_t i = 0; i < recognised.size(); ++i) {
        const auto& candidate = recognised[i];
        const auto& title = recognisedTitles[i];
        const bool* isEnabled = enabled[i] ? std::get_if<bool>(&*enabled[i]) : nullptr;
        bool isUsable = isEnabled && *isEnabled && offersPress(candidate);
        if (title == "Play" || title == "Pause") {
            result.playback = title == "Pause" ? Playback::playing : Playback::paused;
            result.target = candidate;
            result.enabled = isUsable;
            result.availability = Availability::ready;
            result.detail = isUsable ? detail::kReady : detail::kPlaybackDisabled;
        } else {
            std::string key = title == "Next Track" ? "next" : "previous";
            result.navigationEnabled[key] = isUsable;
            result.navigationTargets.insert_or_assign(key, candidate);
        }
    }
    if (includeTrack) std::tie(result.trackKey, result.progressFraction) = readTrack(application);
    return result;
}

std::pair<std::optional<std::string>, std::optional<double>> SystemMusicAXClient::readTrack(
    const AXElement& application) {
    auto windows = bounded(application).copyAttribute<std::vector<AXElement>>("AXWindows");
    if (!windows || windows->empty()) return {};
    TrackReader reader(clock_, clock_.uptime() + kTrackBudgetSeconds);
    auto display = reader.findDisplay(windows->front(), 0);
    if (!display) return {};
    reader.readDisplay(*display, 0);
    return {reader.trackKey(), reader.progress()};
}

std::int32_t SystemMusicAXClient::press(const MusicAXSnapshot& snapshot, std::string_view command) {
    std::optional<AXElement> element;
    if (command == "playpause") {
        element = snapshot.target;
    } else if (auto it = snapshot.navigationTargets.find(std::string(command));
               it != snapshot.navigationTargets.end()) {
        element = it->second;
    }
    if (!snapshot.canPerform(command) || !element) return platform::ax::kInvalidUIElement;
    if (!accessibility_.isProcessTrusted()) return platform::ax::kInvalidUIElement;
    // A snapshot taken before Music was restarted is never pressed.
    auto running = workspace_.runningApplications(kBundleIdentifier);
    if (running.empty() || running.front().processIdentifier != snapshot.pid) {
        return platform::ax::kInvalidUIElement;
    }
    return bounded(*element).performAction(platform::ax::kPress);
}

}  // namespace velmora::music
