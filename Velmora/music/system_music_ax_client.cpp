/*
 * Reads Music's playback state from its accessibility tree and presses its menu items. A snapshot
 * goes from the accessibility state to the process, the menu bar and the Controls menu, and each
 * step that fails returns early with its own detail. On request it also searches the first window
 * for the track display and reads the track and progress there, within limits on depth, visits and
 * time. A press takes the element stored in an earlier snapshot and checks that the same process
 * still runs. Reads are batched, so answers are matched to elements by position and the order of
 * requests matters.
 */
#include "Velmora/music/system_music_ax_client.h"

#include "Velmora/music/track_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "Velmora/platform/music_application.h"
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
constexpr int kSearchDepth = 7;
constexpr int kSearchVisits = 130;
constexpr int kDisplayDepth = 6;
constexpr int kDisplayVisits = 60;
// One deadline covers both the search for the display and the reading of it, so a slow search
// leaves less time for the texts.
constexpr double kTrackBudgetSeconds = 1.0;
constexpr std::size_t kTextLimit = 300;

// Every read sets the time-out first, as the platform asks of a handle.
AXElement bounded(AXElement element) {
    element.setMessagingTimeout(SystemMusicAXClient::kMessagingTimeout);
    return element;
}

std::vector<AXElement> childrenOf(const AXElement& element) {
    return bounded(element).children(kChildLimit);
}

MusicAXSnapshot early(Availability availability, bool trusted, std::int32_t pid, const char* detail) {
    return MusicAXSnapshot{.availability = availability, .trusted = trusted, .pid = pid, .detail = detail};
}

// Why a Music found on the accessibility bus offers no playback item: the
// English titles only count where Music answers at all, which its role, the
// one read every application answers, tells.
const char* unavailableDetail(const AXElement& application) {
    // Any string as the role proves that the application answers; then the missing item is the
    // finding. No role means that the missing menus say nothing about Music's state.
    return bounded(application).string("AXRole") ? detail::kUnavailable : detail::kNotResponding;
}

bool offersPress(const std::optional<std::vector<std::string>>& actions) {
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

// Walks the window in two phases that share a deadline but have separate visit budgets:
// findDisplay() locates the display, readDisplay() collects its texts and progress. trackKey() and
// progress() then give what was collected, even if the walk stopped early.
class TrackReader {
public:
    TrackReader(platform::Clock& clock, double deadline) : clock_(clock), deadline_(deadline) {}

    // Searches `elements`, siblings at `depth` in order, for the display as
    // one visit after the other would; each row's roles, then its
    // descriptions and children, are asked together. `roles` are the
    // elements' roles when known.
    std::optional<AXElement> findDisplay(std::vector<AXElement> elements, int depth,
                                         std::vector<std::string> roles = {}) {
        if (!visitable(elements, depth, kSearchDepth, searchBudget_)) return std::nullopt;
        if (roles.size() != elements.size()) roles = stringsOf(elements, "AXRole");
        const std::size_t n = elements.size();
        std::vector<platform::AXRead> reads;
        // Holds the place of each element's children request in the batch; SIZE_MAX means that
        // none was made.
        std::vector<std::size_t> childrenAt(n, SIZE_MAX);
        for (std::size_t i = 0; i < n; ++i) {
            // The menu bar sits inside the window here, where elsewhere it is
            // not part of the window at all: it never holds the display.
            if (skipped(roles[i])) continue;
            reads.push_back({bounded(elements[i]), "AXDescription"});
            if (reachable(i, depth, kSearchDepth, searchBudget_)) {
                childrenAt[i] = reads.size();
                reads.push_back({bounded(elements[i]), "AXChildren"});
            }
        }
        auto answers = AXElement::copyAttributeValues(reads);
        // next follows the order of the requests above: one description for each element that is
        // not skipped, then its children if they were asked for. Both loops must skip the same
        // elements, or descriptions would be matched to the wrong ones.
        for (std::size_t i = 0, next = 0; i < n; ++i) {
            // Checked again for each sibling, since the recursion into an earlier one spends the
            // same budget and time.
            if (searchBudget_ <= 0 || clock_.uptime() >= deadline_) return std::nullopt;
            // Skipped elements cost a visit too, which is what reachable() counts on.
            --searchBudget_;
            if (skipped(roles[i])) continue;
            if (textIn(answers[next++]) == kTrackDisplayDescription) return elements[i];
            if (childrenAt[i] == SIZE_MAX) continue;
            ++next;
            auto children = childrenIn(std::move(answers[childrenAt[i]]));
            // The children are searched before the next sibling, so the first match in depth-first
            // order wins.
            if (auto found = findDisplay(std::move(children), depth + 1)) return found;
        }
        return std::nullopt;
    }

    // Reads `elements`, siblings at `depth` inside the display, in order as
    // one visit after the other would; each row's roles, then its texts'
    // values and positions, its sliders' descriptions and its children, then
    // its progress bars' numbers, are asked together.
    void readDisplay(std::vector<AXElement> elements, int depth) {
        if (!visitable(elements, depth, kDisplayDepth, displayBudget_)) return;
        auto roles = stringsOf(elements, "AXRole");
        const std::size_t n = elements.size();
        std::vector<platform::AXRead> reads;
        constexpr std::size_t kNone = SIZE_MAX;
        std::vector<std::size_t> textAt(n, kNone), sliderAt(n, kNone), childrenAt(n, kNone);
        for (std::size_t i = 0; i < n; ++i) {
            AXElement element = bounded(elements[i]);
            if (roles[i] == "AXStaticText") {
                textAt[i] = reads.size();
                reads.push_back({element, "AXValue"});
                // Position must directly follow value: the last loop finds it at textAt + 1.
                reads.push_back({element, "AXPosition"});
            } else if (roles[i] == "AXSlider") {
                sliderAt[i] = reads.size();
                reads.push_back({element, "AXDescription"});
            }
            if (reachable(i, depth, kDisplayDepth, displayBudget_)) {
                childrenAt[i] = reads.size();
                reads.push_back({element, "AXChildren"});
            }
        }
        auto answers = AXElement::copyAttributeValues(reads);
        // The numbers of every progress bar, together.
        reads.clear();
        // This needs a second round because only the descriptions just received tell a progress
        // bar from another slider. The three numbers sit side by side, starting at the stored
        // place.
        std::vector<std::size_t> numbersAt(n, kNone);
        for (std::size_t i = 0; i < n; ++i) {
            if (sliderAt[i] == kNone || textIn(answers[sliderAt[i]]) != kProgressDescription) continue;
            AXElement element = bounded(elements[i]);
            numbersAt[i] = reads.size();
            for (const char* name : {"AXValue", "AXMinValue", "AXMaxValue"}) reads.push_back({element, name});
        }
        auto numbers = reads.empty() ? std::vector<std::optional<platform::AXValue>>()
                                     : AXElement::copyAttributeValues(reads);

        for (std::size_t i = 0; i < n; ++i) {
            // Stopping here keeps the texts and progress gathered so far.
            if (displayBudget_ <= 0 || clock_.uptime() >= deadline_) return;
            --displayBudget_;
            if (textAt[i] != kNone) addText(answers[textAt[i]], answers[textAt[i] + 1]);
            if (numbersAt[i] != kNone) {
                addProgress(numbers[numbersAt[i]], numbers[numbersAt[i] + 1], numbers[numbersAt[i] + 2]);
            }
            if (childrenAt[i] != kNone) readDisplay(childrenIn(std::move(answers[childrenAt[i]])), depth + 1);
        }
    }

    std::optional<std::string> trackKey() {
        // Hands the collected texts over, so the key can be taken once per readDisplay(); a second
        // call would work from an empty list.
        auto track = trackFromDisplayTexts(std::move(texts_));
        texts_.clear();
        if (!track) return std::nullopt;
        return track->key();
    }

    std::optional<double> progress() const { return progress_; }

private:
    // Whether a row at `depth` gets any visit; rows are cut to the budget.
    bool visitable(std::vector<AXElement>& elements, int depth, int deepest, int budget) const {
        if (depth > deepest || budget <= 0 || clock_.uptime() >= deadline_ || elements.empty()) return false;
        // With 12 visits left, a row of 40 is cut to its first 12, which also keeps the batch from
        // asking for elements that could not be visited.
        if (elements.size() > static_cast<std::size_t>(budget)) elements.resize(budget);
        return true;
    }

    // Whether the children of the row's `i`th element can still be visited:
    // each earlier sibling takes at least one visit, this one another.
    static bool reachable(std::size_t i, int depth, int deepest, int budget) {
        // With a budget of 5, the element at 3 uses the fourth visit and leaves one for a child (5
        // > 4); the one at 4 uses the fifth and leaves none (5 > 5 fails), so its children are not
        // requested.
        return depth + 1 <= deepest && static_cast<std::size_t>(budget) > i + 1;
    }

    static bool skipped(const std::string& role) {
        return role == "AXTable" || role == "AXOutline" || role == "AXTextField" || role == "AXMenuBar";
    }

    static std::string textIn(const std::optional<platform::AXValue>& value) {
        const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
        return text ? *text : std::string();
    }

    static std::vector<AXElement> childrenIn(std::optional<platform::AXValue> answer) {
        auto* list = answer ? std::get_if<std::vector<AXElement>>(&*answer) : nullptr;
        if (!list) return {};
        // Unlike childrenOf(), the batched read takes no limit, so the list is cut after it
        // arrives.
        if (list->size() > kChildLimit) list->resize(kChildLimit);
        return std::move(*list);
    }

    void addText(const std::optional<platform::AXValue>& value, const std::optional<platform::AXValue>& at) {
        const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
        if (!text || text->empty()) return;
        const auto* position = at ? std::get_if<Point>(&*at) : nullptr;
        // A height that is not a number cannot be ordered against the others:
        // it counts as no position at all.
        if (!position || !std::isfinite(position->y)) return;
        // The height is kept beside the text because trackFromDisplayTexts() receives the texts as
        // height and text pairs.
        texts_.emplace_back(position->y, platform::prefixOfGraphemes(*text, kTextLimit));
    }

    // The numbers must all be numbers, read in this order.
    void addProgress(const std::optional<platform::AXValue>& current,
                     const std::optional<platform::AXValue>& low,
                     const std::optional<platform::AXValue>& high) {
        const auto* value = current ? std::get_if<double>(&*current) : nullptr;
        const auto* min = low ? std::get_if<double>(&*low) : nullptr;
        const auto* max = high ? std::get_if<double>(&*high) : nullptr;
        if (!value || !min || !max) return;
        double range = *max - *min;
        // Written as a negation so that a range that is not a number is turned away along with
        // zero and negative ones.
        if (!(range > 0)) return;
        double fraction = (*value - *min) / range;
        // A value of 60 between 0 and 240 gives 0.25. A fraction outside 0 to 1 leaves the earlier
        // progress in place, and a later valid bar replaces it.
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

SystemMusicAXClient::SystemMusicAXClient(platform::Accessibility& accessibility,
                                         platform::Workspace& workspace, platform::Clock& clock)
    : accessibility_(accessibility), workspace_(workspace), clock_(clock) {}

MusicAXSnapshot SystemMusicAXClient::snapshot(bool includeTrack) {
    switch (accessibility_.trust()) {
        case platform::AXTrust::trusted:
            break;
        case platform::AXTrust::busMissing:
            return early(Availability::permissionMissing, false, 0, detail::kBusMissing);
        case platform::AXTrust::switchedOff:
            return early(Availability::permissionMissing, false, 0, detail::kSwitchedOff);
    }
    auto running = workspace_.runningApplications(kMusicBundleIdentifier);
    if (running.empty()) return early(Availability::notRunning, true, 0, detail::kNotRunning);
    // The first listed process is the one read; press() compares the same first entry, so both
    // must keep to this rule.
    std::int32_t pid = running.front().processIdentifier;
    auto found = accessibility_.findApplication(pid, kMessagingTimeout);
    switch (found.lookup) {
        case platform::AXLookup::found:
            break;
        case platform::AXLookup::registryMissing:
            return early(Availability::unavailable, true, pid, detail::kRegistryMissing);
        case platform::AXLookup::notRegistered:
            return early(Availability::unavailable, true, pid, detail::kNotRegistered);
    }
    AXElement application = bounded(found.element);

    auto menuBar = application.copyAttribute<AXElement>("AXMenuBar");
    if (!menuBar) return early(Availability::unavailable, true, pid, unavailableDetail(application));
    // The menus' titles, and below the candidates' roles, titles and enabled
    // states, are asked for all at once: the same answers as one by one, in
    // the time of about one request.
    auto menus = childrenOf(*menuBar);
    auto menuTitles = stringsOf(menus, "AXTitle");
    std::optional<AXElement> controls;
    // The first menu with the title is taken. The comparison is exact, so a Music shown in another
    // language ends in the unavailable result below.
    for (std::size_t i = 0; i < menus.size(); ++i) {
        if (menuTitles[i] == kControlsTitle) {
            controls = menus[i];
            break;
        }
    }
    if (!controls) return early(Availability::unavailable, true, pid, unavailableDetail(application));

    // Candidates are the menu's direct children plus the children of the first two of them, so
    // items are found whether they sit directly below Controls or one level further down. With at
    // most 40 per list that is 120 elements at most.
    std::vector<AXElement> candidates = childrenOf(*controls);
    std::vector<platform::AXRead> inner;
    for (std::size_t i = 0; i < std::min<std::size_t>(2, candidates.size()); ++i)
        inner.push_back({bounded(candidates[i]), "AXChildren"});
    for (auto& answer : AXElement::copyAttributeValues(inner)) {
        auto* kids = answer ? std::get_if<std::vector<AXElement>>(&*answer) : nullptr;
        if (!kids) continue;
        // Appending is harmless to the loop, which runs over the answers and not over the
        // candidates.
        candidates.insert(candidates.end(), kids->begin(),
                          kids->begin() + static_cast<std::ptrdiff_t>(std::min(kids->size(), kChildLimit)));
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
    // The actions of the enabled ones, together.
    std::vector<AXElement> pressable;
    for (std::size_t i = 0; i < recognised.size(); ++i) {
        // A missing or non-boolean enabled state counts as disabled.
        const bool* isEnabled = enabled[i] ? std::get_if<bool>(&*enabled[i]) : nullptr;
        if (isEnabled && *isEnabled) pressable.push_back(bounded(recognised[i]));
    }
    auto actions = AXElement::copyActionNamesOfEach(pressable);

    // Starts as unavailable and turns ready only when a Play or Pause item is found; track items
    // alone do not suffice.
    MusicAXSnapshot result = early(Availability::unavailable, true, pid, detail::kUnavailable);
    for (std::size_t i = 0, next = 0; i < recognised.size(); ++i) {
        const auto& candidate = recognised[i];
        const auto& title = recognisedTitles[i];
        const bool* isEnabled = enabled[i] ? std::get_if<bool>(&*enabled[i]) : nullptr;
        // The actions were asked for enabled items only, so next must advance for those alone, and
        // the short-circuit sees to that. With the first item disabled and the second enabled,
        // actions[0] belongs to the second. Moving the increment out of the condition would shift
        // the answers.
        bool isUsable = isEnabled && *isEnabled && offersPress(actions[next++]);
        if (title == "Play" || title == "Pause") {
            // The title names what a press would do, so "Pause" means that music is playing now.
            // If several such items exist, the last one decides.
            result.playback = title == "Pause" ? Playback::playing : Playback::paused;
            result.target = candidate;
            result.enabled = isUsable;
            // Ready even when the item is disabled: the playback state is known all the same, and
            // enabled and detail tell that it cannot be pressed.
            result.availability = Availability::ready;
            result.detail = isUsable ? detail::kReady : detail::kPlaybackDisabled;
        } else {
            // These keys are the command names that press() looks up in navigationTargets.
            std::string key = title == "Next Track" ? "next" : "previous";
            result.navigationEnabled[key] = isUsable;
            result.navigationTargets.insert_or_assign(key, candidate);
        }
    }
    if (result.availability == Availability::unavailable) result.detail = unavailableDetail(application);
    // Read last, and without effect on availability: a display that is not found leaves both
    // values empty while the controls stay usable.
    if (includeTrack) std::tie(result.trackKey, result.progressFraction) = readTrack(application);
    return result;
}

std::pair<std::optional<std::string>, std::optional<double>> SystemMusicAXClient::readTrack(
    const AXElement& application) {
    auto windows = bounded(application).copyAttribute<std::vector<AXElement>>("AXWindows");
    if (!windows || windows->empty()) return {};
    TrackReader reader(clock_, clock_.uptime() + kTrackBudgetSeconds);
    // Only the first window is searched, and the walk starts with the window itself at depth 0.
    auto display = reader.findDisplay({windows->front()}, 0);
    if (!display) return {};
    reader.readDisplay({*display}, 0);
    // Both values come from the same walk, but either can be empty without the other.
    return {reader.trackKey(), reader.progress()};
}

std::int32_t SystemMusicAXClient::press(const MusicAXSnapshot& snapshot, std::string_view command) {
    std::optional<AXElement> element;
    // Play and pause share one target because the snapshot holds whichever of the two items the
    // menu showed; any other command must match a navigation key.
    if (command == "playpause") {
        element = snapshot.target;
    } else if (auto it = snapshot.navigationTargets.find(std::string(command));
               it != snapshot.navigationTargets.end()) {
        element = it->second;
    }
    // An unknown command ends here as well, since it leaves no element to press.
    if (!snapshot.canPerform(command) || !element) return platform::ax::kInvalidUIElement;
    if (!accessibility_.isProcessTrusted()) return platform::ax::kInvalidUIElement;
    // A snapshot taken before Music was restarted is never pressed.
    auto running = workspace_.runningApplications(kMusicBundleIdentifier);
    // The stored element belongs to the process the snapshot was read from, so another pid refuses
    // the press before anything is sent.
    if (running.empty() || running.front().processIdentifier != snapshot.pid) {
        return platform::ax::kInvalidUIElement;
    }
    return bounded(*element).performAction(platform::ax::kPress);
}

}  // namespace velmora::music
