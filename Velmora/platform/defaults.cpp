/*
 * Converts stored settings between their four kinds, decides which values can be stored and words
 * the line about lost changes. The typed readers fetch the raw value once through objectForKey;
 * the numeric and boolean ones hand it to integerValue, doubleValue or boolValue, so an absent key
 * or a mismatched kind ends in 0 or false. The setters wrap their argument in the matching kind
 * and pass on what setObject answers.
 */
#include "Velmora/platform/defaults.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace velmora::platform {

std::int64_t truncateToInteger(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; every double below it converts safely.
    constexpr double limit = 9223372036854775808.0;
    // Casting a double outside the 64-bit range is undefined behaviour, so values from 2^63 up,
    // infinity included, are pinned: 1e19 gives 9223372036854775807.
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    // Strictly less, because -2^63 is itself a valid 64-bit integer and goes through the cast.
    if (value < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::int64_t integerValue(const DefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> std::int64_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::int64_t>) {
                return v;
            } else if constexpr (std::is_same_v<T, double>) {
                return truncateToInteger(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? 1 : 0;
            } else {
                return 0;
            }
        },
        value);
}

double doubleValue(const DefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> double {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return 0.0;
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? 1.0 : 0.0;
            } else {
                // Integers beyond 2^53 in magnitude may be rounded: 9007199254740993 becomes
                // 9007199254740992.
                return static_cast<double>(v);
            }
        },
        value);
}

bool boolValue(const DefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return false;
            } else {
                // A fraction counts as non-zero, so 0.5 is true here although integerValue makes
                // it 0. NaN is true as well, -0.0 is false.
                return v != 0;
            }
        },
        value);
}

bool isStorable(const DefaultsValue& value) {
    if (const auto* d = std::get_if<double>(&value)) return std::isfinite(*d);
    if (const auto* s = std::get_if<std::string>(&value)) return isValidUtf8(*s);
    return true;
}

std::string unsavedReport(const DefaultsStatus& status) {
    if (status.persisted) return {};
    std::string line;
    if (status.unsavedKeys.empty()) {
        line = "The settings were not saved";
    } else {
        line = status.unsavedKeys.size() == 1 ? "The change to " : "The changes to ";
        for (std::size_t i = 0; i < status.unsavedKeys.size(); ++i) {
            // The last key is joined with "and", the ones between with a comma: "a", "b" and "c".
            if (i > 0) line += i + 1 == status.unsavedKeys.size() ? " and " : ", ";
            line += "\"" + status.unsavedKeys[i] + "\"";
        }
        line += " could not be saved and " + std::string(status.unsavedKeys.size() == 1 ? "is" : "are") + " lost";
    }
    const std::string& reason = status.failureReason.empty() ? status.lastError : status.failureReason;
    if (!reason.empty()) line += ": " + reason;
    // Both branches above put text into the line, so back() has a character to read. A reason that
    // brings its own full stop gets no second one.
    if (line.back() != '.') line += ".";
    return line;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) {
    auto value = objectForKey(key);
    return value ? integerValue(*value) : 0;
}

double UserDefaults::doubleForKey(const std::string& key) {
    auto value = objectForKey(key);
    return value ? doubleValue(*value) : 0.0;
}

bool UserDefaults::boolForKey(const std::string& key) {
    auto value = objectForKey(key);
    return value ? boolValue(*value) : false;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) {
    auto value = objectForKey(key);
    if (!value) return std::nullopt;
    // The optional is this function's own copy, so its string can be moved out without touching
    // the store.
    if (auto* s = std::get_if<std::string>(&*value)) return std::move(*s);
    return std::nullopt;
}

bool UserDefaults::setInteger(std::int64_t value, const std::string& key) {
    // Naming the alternative fixes the stored kind instead of leaving it to the variant's
    // converting constructor.
    return setObject(DefaultsValue{std::in_place_type<std::int64_t>, value}, key);
}

bool UserDefaults::setDouble(double value, const std::string& key) {
    return setObject(DefaultsValue{std::in_place_type<double>, value}, key);
}

bool UserDefaults::setBool(bool value, const std::string& key) {
    return setObject(DefaultsValue{std::in_place_type<bool>, value}, key);
}

bool UserDefaults::setString(std::string value, const std::string& key) {
    return setObject(DefaultsValue{std::in_place_type<std::string>, std::move(value)}, key);
}

}  // namespace velmora::platform
