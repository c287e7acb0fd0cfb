#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Velmora/platform/geometry.h"
#include "Velmora/platform/subscription.h"

namespace velmora::platform {

// Result codes of accessibility requests, in the numbers the rest of the
// system reports and compares.
namespace ax {
constexpr std::int32_t kSuccess = 0;
constexpr std::int32_t kFailure = -25200;  // the application refused the request
constexpr std::int32_t kIllegalArgument = -25201;
constexpr std::int32_t kInvalidUIElement = -25202;  // the element or its application is gone
constexpr std::int32_t kCannotComplete = -25204;    // no answer within the messaging time-out
constexpr std::int32_t kAttributeUnsupported = -25205;
constexpr std::int32_t kActionUnsupported = -25206;  // the element offers no such action
constexpr std::int32_t kNoValue = -25212;

constexpr const char* kPress = "AXPress";

// What an application tells of its own elements by itself, without being
// asked: each says only that something may have changed, never what it is
// now (that is read as always).
constexpr const char* kTitleChanged = "AXTitleChanged";          // a title, or the text of a text
constexpr const char* kValueChanged = "AXValueChanged";          // a slider's or a bar's number
constexpr const char* kEnabledChanged = "AXEnabledChanged";      // an element became enabled or not
constexpr const char* kMinimizedChanged = "AXMinimizedChanged";  // a window was minimised or restored
constexpr const char* kChildrenChanged = "AXChildrenChanged";    // children, windows among them, came or went
}  // namespace ax

class AXElement;
struct AXRead;

// What an attribute read can give: a text, a number, a boolean, a point
// ("AXPosition"), a size ("AXSize"), one element ("AXMenuBar") or a list of
// elements ("AXWindows", "AXChildren").
using AXValue = std::variant<std::string, double, bool, Point, Size, AXElement, std::vector<AXElement>>;

// One accessibility object of another process, as an implementation of the
// accessibility service knows it. Every request is bounded by `timeout`
// seconds and answers nothing (or an error code) when the object does not
// answer in time; nothing is remembered between requests. Safe to use from
// several threads at once.
class AXNode {
public:
    virtual ~AXNode() = default;
    // Absent when the read fails, times out or the attribute does not apply.
    virtual std::optional<AXValue> attribute(std::string_view name, double timeout) const = 0;
    // The first `limit` children in one request; empty when it fails.
    virtual std::vector<AXElement> children(std::size_t limit, double timeout) const = 0;
    // Absent when the request fails.
    virtual std::optional<std::vector<std::string>> actionNames(double timeout) const = 0;
    virtual std::int32_t performAction(std::string_view action, double timeout) const = 0;
    // One attribute of each of `elements` (this node among them or not), in
    // their order, each request bounded by its own element's time-out. An
    // implementation may send the requests all at once instead of one after
    // the other; this one asks them in turn.
    virtual std::vector<std::optional<AXValue>> attributeOfEach(const std::vector<AXElement>& elements,
                                                                std::string_view name) const;
    // Any reads of any elements, answered in their order with the same
    // answers as one by one, each bounded by its own element's time-out. An
    // implementation may send them all at once and answer reads that share a
    // request ("AXPosition" and "AXSize" of one element) from one; nothing
    // outlives the call. "AXChildren" answers as children() does: every
    // child, none when the read fails. This one asks them in turn.
    virtual std::vector<std::optional<AXValue>> attributesOf(const std::vector<AXRead>& reads) const;
    // actionNames() of each of `elements`, in their order, likewise.
    virtual std::vector<std::optional<std::vector<std::string>>> actionNamesOfEach(
        const std::vector<AXElement>& elements) const;
};

// A reference-counted, copyable handle to an accessibility element, with its
// own messaging time-out (copies take it along). A copy stays valid when the
// handle it was copied from is dropped; an element whose application has gone
// answers nothing. A default-constructed handle is an element whose every
// read fails.
class AXElement {
public:
    static constexpr double kDefaultTimeout = 0.35;

    AXElement() = default;
    explicit AXElement(std::shared_ptr<const AXNode> node) : node_(std::move(node)) {}

    bool isNull() const { return node_ == nullptr; }
    // The same object of the same process.
    bool sameNode(const AXElement& other) const { return node_ == other.node_; }
    const AXNode* node() const { return node_.get(); }

    // Bounds every later request made through this handle (single precision,
    // as the accessibility interfaces of other platforms take it).
    void setMessagingTimeout(float seconds) { timeout_ = seconds; }
    double messagingTimeout() const { return timeout_; }

    // Elements in the answer take this handle's time-out along, so a time-out
    // set on an application element bounds every request below it.
    std::optional<AXValue> copyAttributeValue(std::string_view name) const {
        if (!node_) return std::nullopt;
        auto value = node_->attribute(name, timeout_);
        if (value) inheritInto(*value);
        return value;
    }
    // A read of the wrong type counts as absent.
    template <class T>
    std::optional<T> copyAttribute(std::string_view name) const {
        auto value = copyAttributeValue(name);
        if (!value) return std::nullopt;
        if (auto* typed = std::get_if<T>(&*value)) return std::move(*typed);
        return std::nullopt;
    }
    std::optional<std::string> string(std::string_view name) const {
        return copyAttribute<std::string>(name);
    }
    std::optional<double> number(std::string_view name) const { return copyAttribute<double>(name); }
    std::optional<bool> boolean(std::string_view name) const { return copyAttribute<bool>(name); }

    // "AXChildren" from index 0, at most `limit` of them; empty on failure.
    std::vector<AXElement> children(std::size_t limit) const {
        if (!node_) return {};
        auto kids = node_->children(limit, timeout_);
        inherit(kids);
        return kids;
    }
    std::optional<std::vector<std::string>> copyActionNames() const {
        if (!node_) return std::nullopt;
        return node_->actionNames(timeout_);
    }
    std::int32_t performAction(std::string_view action) const {
        if (!node_) return ax::kInvalidUIElement;
        return node_->performAction(action, timeout_);
    }

    // One attribute of each element, in their order: the same answers as
    // reading them one by one, in about the time of the slowest read where
    // the implementation sends the requests together.
    static std::vector<std::optional<AXValue>> copyAttributeValueOfEach(
        const std::vector<AXElement>& elements, std::string_view name) {
        for (const auto& element : elements) {
            if (element.node_) return element.node_->attributeOfEach(elements, name);
        }
        return std::vector<std::optional<AXValue>>(elements.size());
    }

    // Several reads of several elements together ("AXChildren" among them):
    // the same answers as reading them one by one, in about the time of the
    // slowest where the implementation sends the requests together.
    static std::vector<std::optional<AXValue>> copyAttributeValues(const std::vector<AXRead>& reads);
    // copyActionNames() of each element, asked together likewise.
    static std::vector<std::optional<std::vector<std::string>>> copyActionNamesOfEach(
        const std::vector<AXElement>& elements) {
        for (const auto& element : elements) {
            if (element.node_) return element.node_->actionNamesOfEach(elements);
        }
        return std::vector<std::optional<std::vector<std::string>>>(elements.size());
    }

private:
    void inheritInto(AXValue& value) const {
        if (auto* element = std::get_if<AXElement>(&value)) element->timeout_ = timeout_;
        if (auto* elements = std::get_if<std::vector<AXElement>>(&value)) inherit(*elements);
    }
    void inherit(std::vector<AXElement>& elements) const {
        for (auto& element : elements) element.timeout_ = timeout_;
    }

    std::shared_ptr<const AXNode> node_;
    double timeout_ = kDefaultTimeout;
};

// One attribute of one element, as a part of a batch of reads.
struct AXRead {
    AXElement element;
    std::string_view name;
};

inline std::vector<std::optional<AXValue>> AXElement::copyAttributeValues(const std::vector<AXRead>& reads) {
    for (const auto& read : reads) {
        if (!read.element.node_) continue;
        auto answers = read.element.node_->attributesOf(reads);
        for (std::size_t i = 0; i < reads.size() && i < answers.size(); ++i) {
            if (answers[i]) reads[i].element.inheritInto(*answers[i]);
        }
        answers.resize(reads.size());
        return answers;
    }
    return std::vector<std::optional<AXValue>>(reads.size());
}

inline std::vector<std::optional<AXValue>> AXNode::attributesOf(const std::vector<AXRead>& reads) const {
    std::vector<std::optional<AXValue>> out;
    out.reserve(reads.size());
    for (const auto& read : reads) {
        if (read.name == "AXChildren") {
            out.emplace_back(read.element.children(SIZE_MAX));
        } else {
            out.push_back(read.element.copyAttributeValue(read.name));
        }
    }
    return out;
}

inline std::vector<std::optional<std::vector<std::string>>> AXNode::actionNamesOfEach(
    const std::vector<AXElement>& elements) const {
    std::vector<std::optional<std::vector<std::string>>> out;
    out.reserve(elements.size());
    for (const auto& element : elements) out.push_back(element.copyActionNames());
    return out;
}

inline std::vector<std::optional<AXValue>> AXNode::attributeOfEach(const std::vector<AXElement>& elements,
                                                                   std::string_view name) const {
    std::vector<std::optional<AXValue>> out;
    out.reserve(elements.size());
    for (const auto& element : elements) out.push_back(element.copyAttributeValue(name));
    return out;
}

// Whether this process may read and drive other applications, and when it
// may not, why: each cause asks the user for something else.
enum class AXTrust {
    trusted,
    busMissing,   // the desktop's accessibility bus does not answer
    switchedOff,  // the bus answers, but accessibility is switched off for the session
};

// How the application element of a process was looked up.
enum class AXLookup {
    found,
    notRegistered,    // the registry answered without an application of that process
    registryMissing,  // the registry of accessible applications did not answer in time
};

struct AXApplication {
    AXElement element;  // null unless found
    AXLookup lookup = AXLookup::notRegistered;
};

// One notification as it arrived: which (one of the ax:: names above), the
// element it concerns, and for a changed title the new title as the
// application sent it (empty otherwise), so that an observer can tell the
// changes it cares for without a request.
struct AXNotification {
    std::string name;
    AXElement element;
    std::string title;
};

// The accessibility service of the desktop. Safe from any thread.
class Accessibility {
public:
    virtual ~Accessibility() = default;
    virtual AXTrust trust() = 0;
    // Whether this process may read and drive other applications now.
    bool isProcessTrusted() { return trust() == AXTrust::trusted; }
    // The application element of a process, looked up within `timeout`; a
    // service that keeps the list of applications in a process of its own
    // asks for that process again when it has gone, so that a later lookup
    // finds it.
    virtual AXApplication findApplication(int pid, double timeout = AXElement::kDefaultTimeout) = 0;
    // The element alone: one whose reads all fail when the process has none.
    AXElement applicationElement(int pid, double timeout = AXElement::kDefaultTimeout) {
        return findApplication(pid, timeout).element;
    }
    // Main thread; never waits for an answer. Runs `notify` on the main
    // thread for each notification among `names` that the application
    // `element` belongs to sends of any of its elements, until the
    // subscription is dropped. Empty when this service cannot follow that
    // application (this one never can): its readers then keep polling. An
    // application that has gone, or a bus that was started again, sends
    // nothing more, so an observer still polls now and then.
    virtual Subscription observe(const AXElement& element, const std::vector<std::string>& names,
                                 std::function<void(const AXNotification&)> notify) {
        (void)element;
        (void)names;
        (void)notify;
        return {};
    }
};

}  // namespace velmora::platform
