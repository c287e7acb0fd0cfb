/*
 * Moves settings between the loosely typed store and the typed values the readers return. Reading
 * goes through current(), which calls readAll() when the store's change count differs from the one
 * it recorded. Writing goes through set(), which touches only the store, so a new value comes back
 * through that same count check. Both directions use one table of ranges, so a number is clamped
 * to the same limits whether it is being stored or read.
 */
#include "Velmora/preferences/app_preferences.h"

#include <cmath>
#include <optional>
#include <string_view>

namespace velmora {

namespace {

using Json = nlohmann::json;

struct RangedKey {
    std::string_view key;
    double fallback;
    ClosedRange range;
    // When true, the value is stored once per shape, under the key that materialKey() builds.
    bool perShape;
};

constexpr RangedKey kCapsuleOpacity{"capsuleOpacity", 0.1, {0.0, 1.0}, false};
constexpr RangedKey kSensitivity{"sensitivity", 2.0, {0.25, 8.0}, false};
constexpr RangedKey kIntensity{"intensity", 0.85, {0.0, 1.0}, false};
constexpr RangedKey kRoughness{"roughness", 0.06, {0.02, 0.25}, true};
constexpr RangedKey kLight{"light", 1.0, {0.25, 2.0}, true};
// set() finds ranged keys only through this list; a key missing here could still be read by
// readAll() but every write to it would be refused.
constexpr RangedKey kRangedKeys[] = {kSensitivity, kIntensity, kRoughness, kLight, kCapsuleOpacity};

constexpr std::string_view kBooleanKeys[] = {"baseMotion", "visualPaused", "autoCapture", "musicEnabled",
                                             "hasListened", "launchAtLogin"};

// Lower bound first, then upper, so that a NaN bound can never let a value
// escape and the result is always one of the value or a bound.
double clamp(double value, ClosedRange range) {
    // With the range 0.25 to 8.0, 9.0 passes this line and is cut to 8.0 by the next, while 0.1
    // becomes 0.25 here. A NaN value fails the comparison and becomes the lower bound, so callers
    // turn non-finite numbers away first.
    double m = range.lower <= value ? value : range.lower;
    return m < range.upper ? m : range.upper;
}

// The page's numbers arrive as JSON; its booleans count as the numbers 0 and 1.
bool isNumber(const Json& value) {
    return value.is_number() || value.is_boolean();
}

double doubleOf(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    // is_number_integer() is also true for unsigned numbers, so they are excluded here and
    // converted from their own 64-bit type below.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return static_cast<double>(value.get<std::int64_t>());
    if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
    return value.get<double>();
}

// The integer value of a number, fraction truncated toward zero. Infinite and
// NaN have none.
std::optional<std::int64_t> integerOf(const Json& value) {
    // Booleans come first because get<double>() throws on them.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // Saturates, since a plain cast would turn a value such as 2^63 into a negative number.
        return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return platform::truncateToInteger(d);
}

}  // namespace

bool AppPreferences::isMusicSourceName(std::string_view name) {
    // The rest of a bus name: elements of letters, digits, "_" and "-"
    // separated by single dots, at most 255 characters in all.
    constexpr std::size_t kLongest = 255 - std::string_view("org.mpris.MediaPlayer2.").size();
    if (name.size() > kLongest) return false;
    // Accepted before the loop, because the final test would refuse a name that has no element.
    if (name.empty()) return true;
    // True at the start and after each dot, which makes an empty element visible: ".a" and "a..b"
    // fail at a dot, "a." fails at the final return.
    bool elementStart = true;
    for (char c : name) {
        if (c == '.') {
            if (elementStart) return false;
            elementStart = true;
            continue;
        }
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit) return false;
        elementStart = false;
    }
    return !elementStart;
}

bool AppPreferences::isShape(std::int64_t number) {
    return number == 0 || number == 1 || number == 2 || number == 4 || number == 5;
}

AppPreferences::AppPreferences(std::shared_ptr<platform::UserDefaults> store) : store_(std::move(store)) {}

// The check is made on the full 64-bit value, before narrowing. A stored 4294967297 therefore
// reads as 0, where narrowing first could make it pass as shape 1.
int AppPreferences::storedShape() const {
    std::int64_t stored = store_->integerForKey("shape");
    return isShape(stored) ? static_cast<int>(stored) : 0;
}

double AppPreferences::number(const std::string& key, double fallback, ClosedRange range) const {
    auto stored = store_->objectForKey(key);
    if (!stored || std::holds_alternative<std::string>(*stored)) return fallback;
    double value = platform::doubleValue(*stored);
    // Without this test clamp() would turn a stored infinity into the upper bound and NaN into the
    // lower one, instead of giving the fallback.
    if (!std::isfinite(value)) return fallback;
    return clamp(value, range);
}

// Takes the shape from the store, not from the cached copy, so a write that follows a change of
// shape goes to the new shape's key.
std::string AppPreferences::materialKey(std::string_view name) const {
    return materialKey(name, storedShape());
}

// "roughness" for shape 2 gives "roughness.2".
std::string AppPreferences::materialKey(std::string_view name, int shape) {
    return std::string(name) + "." + std::to_string(shape);
}

AppPreferences::Values AppPreferences::readAll() const {
    const auto ranged = [this](const RangedKey& key, const std::string& storageKey) {
        return number(storageKey, key.fallback, key.range);
    };
    Values v;
    // Read before the material pair, whose storage keys are built from it. Passing this one value
    // on keeps the shape, roughness and light of a single read consistent.
    v.shape = storedShape();
    v.capsuleOpacity = ranged(kCapsuleOpacity, std::string(kCapsuleOpacity.key));
    v.sensitivity = ranged(kSensitivity, std::string(kSensitivity.key));
    v.intensity = ranged(kIntensity, std::string(kIntensity.key));
    v.roughness = ranged(kRoughness, materialKey(kRoughness.key, v.shape));
    v.light = ranged(kLight, materialKey(kLight.key, v.shape));
    v.baseMotion = store_->boolForKey("baseMotion");
    v.visualPaused = store_->boolForKey("visualPaused");
    v.autoCapture = store_->boolForKey("autoCapture");
    v.musicEnabled = store_->boolForKey("musicEnabled");
    v.hasListened = store_->boolForKey("hasListened");
    v.launchAtLogin = store_->boolForKey("launchAtLogin");
    auto quality = store_->stringForKey("quality");
    // Anything other than "compact", including a missing value, reads as "detail".
    v.quality = quality && *quality == "compact" ? "compact" : "detail";
    v.displayID = store_->integerForKey("displayID");
    auto source = store_->stringForKey("musicSource");
    v.musicSource = source && isMusicSourceName(*source) ? *source : "";
    v.packet = platform::Packet{
        {"shape", v.shape},
        {"capsuleOpacity", v.capsuleOpacity},
        {"sensitivity", v.sensitivity},
        {"intensity", v.intensity},
        {"baseMotion", v.baseMotion},
        {"visualPaused", v.visualPaused},
        {"quality", v.quality},
        {"displayID", v.displayID},
        {"autoCapture", v.autoCapture},
        {"musicEnabled", v.musicEnabled},
        {"roughness", v.roughness},
        {"light", v.light},
        {"hasListened", v.hasListened},
    };
    // Cached with the values, so problem() shows a new sentence only after the store's change
    // count has moved.
    v.problem = store_->status().sentence();
    return v;
}

const AppPreferences::Values& AppPreferences::current() const {
    // The count first: a change that lands while the keys are read moves it
    // again, and the next read takes that change too.
    const std::uint64_t count = store_->changeCount();
    // Before the first read readAt_ holds nothing, which is unequal to any count, so the first
    // call always loads.
    if (readAt_ != count) {
        values_ = readAll();
        readAt_ = count;
    }
    return values_;
}

int AppPreferences::shape() const {
    return current().shape;
}
double AppPreferences::capsuleOpacity() const {
    return current().capsuleOpacity;
}
double AppPreferences::sensitivity() const {
    return current().sensitivity;
}
double AppPreferences::intensity() const {
    return current().intensity;
}
double AppPreferences::roughness() const {
    return current().roughness;
}
double AppPreferences::light() const {
    return current().light;
}
bool AppPreferences::baseMotion() const {
    return current().baseMotion;
}
bool AppPreferences::visualPaused() const {
    return current().visualPaused;
}
bool AppPreferences::autoCapture() const {
    return current().autoCapture;
}
bool AppPreferences::musicEnabled() const {
    return current().musicEnabled;
}
bool AppPreferences::hasListened() const {
    return current().hasListened;
}
bool AppPreferences::launchAtLogin() const {
    return current().launchAtLogin;
}
std::string AppPreferences::quality() const {
    return current().quality;
}
std::int64_t AppPreferences::displayID() const {
    return current().displayID;
}
std::string AppPreferences::musicSource() const {
    return current().musicSource;
}
// The reference points into the cached copies, and any later reader call may overwrite them; copy
// the packet to keep it unchanged.
const platform::Packet& AppPreferences::value() const {
    return current().packet;
}

// Each branch validates one kind of key, and a refused value returns false before the store is
// touched. Otherwise the answer is that of the store's own setter.
bool AppPreferences::set(const std::string& key, const Json& value) {
    if (key == "shape") {
        if (!isNumber(value)) return false;
        // Fractions are dropped before the shape is checked, so 1.9 is stored as 1, while 3.5
        // becomes 3 and is refused.
        auto number = integerOf(value);
        if (!number || !isShape(*number)) return false;
        return store_->setInteger(*number, "shape");
    }
    if (key == "quality") {
        if (!value.is_string()) return false;
        const auto& text = value.get_ref<const std::string&>();
        if (text != "detail" && text != "compact") return false;
        return store_->setString(text, "quality");
    }
    for (auto booleanKey : kBooleanKeys) {
        if (key != booleanKey) continue;
        if (!isNumber(value)) return false;
        // Any nonzero number counts as true, 0.5 and -1 included.
        return store_->setBool(doubleOf(value) != 0.0, key);
    }
    if (key == "musicSource") {
        if (!value.is_string()) return false;
        const auto& text = value.get_ref<const std::string&>();
        if (!isMusicSourceName(text)) return false;
        return store_->setString(text, "musicSource");
    }
    if (key == "displayID") {
        if (!isNumber(value)) return false;
        auto number = integerOf(value);
        if (!number) return false;
        return store_->setInteger(*number, "displayID");
    }
    for (const auto& ranged : kRangedKeys) {
        if (key != ranged.key) continue;
        if (!isNumber(value)) return false;
        double number = doubleOf(value);
        if (!std::isfinite(number)) return false;
        // A "roughness" sent while shape 4 is stored goes to "roughness.4" and leaves the other
        // shapes' values alone.
        std::string storageKey = ranged.perShape ? materialKey(key) : key;
        // Out-of-range numbers are clamped, not refused: an intensity of 1.5 is stored as 1.0.
        return store_->setDouble(clamp(number, ranged.range), storageKey);
    }
    return false;
}

// Removes the keys instead of writing defaults, so the next read falls back to 0.06 and 1.0 from
// the table.
void AppPreferences::resetMaterial() {
    store_->removeObjectForKey(materialKey("roughness"));
    store_->removeObjectForKey(materialKey("light"));
}

const std::string& AppPreferences::problem() const {
    return current().problem;
}

std::vector<std::string> AppPreferences::saveForQuit() {
    std::vector<std::string> lines;
    // Flushed before the status is taken, so that the report covers this last save.
    store_->flush();
    const platform::DefaultsStatus status = store_->status();
    if (std::string report = platform::unsavedReport(status); !report.empty()) lines.push_back(std::move(report));
    // The notice may have been cleared by a later save; the file is still there.
    if (!status.keptAsidePath.empty()) {
        lines.push_back("An unreadable settings file was moved to " + status.keptAsidePath + ".");
    }
    return lines;
}

}  // namespace velmora
