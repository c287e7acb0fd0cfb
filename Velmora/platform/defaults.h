#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Velmora/platform/text_encoding.h"

namespace velmora::platform {

// One stored value, as the user defaults know them: an integer, a double, a
// boolean or a string. Integers and doubles are different kinds: 1 and 1.0
// stay what they were written as.
using DefaultsValue = std::variant<std::int64_t, double, bool, std::string>;

// How the persistence of a domain is going. Reads and writes never fail; the
// disk may, and this is where it says so.
struct DefaultsStatus {
    // The last attempt to save the domain succeeded (true before any attempt).
    bool persisted = true;
    // The last failure as a sentence for the user; empty once a write succeeds.
    std::string lastError;
    // The same failure without what it means while the application runs
    // ("Could not save the settings to … (write: No space left on device)"),
    // for the line that says at quit what was lost.
    std::string failureReason;
    // The keys whose changes are not on disk yet, in key order.
    std::vector<std::string> unsavedKeys;
    // Where an unreadable domain file was moved aside, empty when none was.
    std::string keptAsidePath;
    // Says, naming both files, that an unreadable file was moved aside and the
    // settings started again from their defaults; empty once a later write
    // succeeds, so that it is told once and not for the rest of the run.
    std::string keptAsideNotice;
    // How many times the domain's file has been replaced by this process.
    std::uint64_t fileWrites = 0;

    // What the user should be told about the domain now: the failure, else
    // the file moved aside, else nothing.
    const std::string& sentence() const { return lastError.empty() ? keptAsideNotice : lastError; }
    friend bool operator==(const DefaultsStatus&, const DefaultsStatus&) = default;
};

// The line for standard error at quit when a domain could not be saved: what
// is lost and why. Empty when everything is on disk.
std::string unsavedReport(const DefaultsStatus& status);

// A persistent key-value domain (the standard one or a named suite). Writes
// are visible to the next read at once; persisting them is the store's
// business and never blocks the caller on the disk. Setters take the value
// first and the key second, as in `setDouble:forKey:`.
//
// The typed readers follow the absent-value rules of the platform's user
// defaults, so a caller can always read without checking first:
//   integerForKey  0 when absent; a double truncates toward zero (saturating,
//                  NaN is 0), a boolean is 0 or 1, a string is 0
//   doubleForKey   0 when absent; an integer converts, a boolean is 0 or 1,
//                  a string is 0
//   boolForKey     false when absent; a number is true when non-zero, a
//                  string is false
//   stringForKey   absent when absent or not a string
//   objectForKey   the raw stored value, absent when absent
class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    virtual std::optional<DefaultsValue> objectForKey(const std::string& key) = 0;
    // False when the value cannot be persisted (a non-finite double, text that
    // is not valid UTF-8); nothing is stored then.
    virtual bool setObject(DefaultsValue value, const std::string& key) = 0;
    virtual void removeObjectForKey(const std::string& key) = 0;

    // Blocks until everything written so far is on disk (or has failed to get
    // there). True when the domain is fully persisted. The application calls
    // it when it quits.
    virtual bool flush() = 0;
    virtual DefaultsStatus status() const = 0;
    // A number that grows whenever what the reads or status() answer may have
    // changed: a write or removal, another process's change taken in, a save
    // that succeeded or failed. A reader that keeps typed copies compares it
    // instead of reading every key again. Cheaper than any one read.
    virtual std::uint64_t changeCount() = 0;

    std::int64_t integerForKey(const std::string& key);
    double doubleForKey(const std::string& key);
    bool boolForKey(const std::string& key);
    std::optional<std::string> stringForKey(const std::string& key);

    bool setInteger(std::int64_t value, const std::string& key);
    bool setDouble(double value, const std::string& key);
    bool setBool(bool value, const std::string& key);
    bool setString(std::string value, const std::string& key);
};

// The typed-read rules above, for code that already holds a value.
std::int64_t integerValue(const DefaultsValue& value);
double doubleValue(const DefaultsValue& value);
bool boolValue(const DefaultsValue& value);

// True when the value can be persisted: finite doubles and valid UTF-8 text.
bool isStorable(const DefaultsValue& value);

// The integer nearest to `value` toward zero, saturating at the ends of the
// 64-bit range; NaN gives 0.
std::int64_t truncateToInteger(double value);

}  // namespace velmora::platform
