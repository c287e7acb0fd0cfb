#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Velmora/platform/accessibility.h"

namespace velmora::platform {

// One element of a fake accessibility tree: attributes by AX name, children,
// actions and what a press answers. Tests build small trees from these and
// change them between reads. Not thread-safe: trees are read on the test's
// thread (the manual runtime runs the queues there).
class FakeAXNode final : public AXNode {
public:
    using Attributes = std::map<std::string, AXValue, std::less<>>;

    explicit FakeAXNode(Attributes a = {}, std::vector<std::shared_ptr<FakeAXNode>> c = {},
                        std::optional<std::vector<std::string>> acts = std::nullopt)
        : attributes(std::move(a)), children_(std::move(c)), actions(std::move(acts)) {}

    Attributes attributes;
    std::vector<std::shared_ptr<FakeAXNode>> children_;
    std::optional<std::vector<std::string>> actions;
    std::int32_t pressResult = ax::kSuccess;
    // A gone element answers nothing and refuses presses as invalid.
    bool gone = false;
    // Runs before every request (a test advances its clock here, or counts).
    std::function<void(const FakeAXNode&, std::string_view request)> onRequest;

    mutable int presses = 0;
    mutable int requests = 0;
    mutable double lastTimeout = 0;

    std::optional<AXValue> attribute(std::string_view name, double timeout) const override {
        request(name, timeout);
        if (gone) return std::nullopt;
        if (name == "AXChildren") return AXValue(children(SIZE_MAX, timeout));
        auto it = attributes.find(name);
        if (it == attributes.end()) return std::nullopt;
        return it->second;
    }

    std::vector<AXElement> children(std::size_t limit, double timeout) const override {
        request("AXChildren", timeout);
        if (gone) return {};
        std::vector<AXElement> out;
        for (const auto& child : children_) {
            if (out.size() >= limit) break;
            out.emplace_back(child);
        }
        return out;
    }

    std::optional<std::vector<std::string>> actionNames(double timeout) const override {
        request("actions", timeout);
        if (gone) return std::nullopt;
        return actions;
    }

    std::int32_t performAction(std::string_view action, double timeout) const override {
        request("press", timeout);
        if (gone) return ax::kInvalidUIElement;
        if (!actions || std::find(actions->begin(), actions->end(), action) == actions->end()) {
            return ax::kActionUnsupported;
        }
        ++presses;
        return pressResult;
    }

private:
    void request(std::string_view what, double timeout) const {
        ++requests;
        lastTimeout = timeout;
        if (onRequest) onRequest(*this, what);
    }
};

using FakeNodePtr = std::shared_ptr<FakeAXNode>;

inline FakeNodePtr fakeNode(FakeAXNode::Attributes attributes, std::vector<FakeNodePtr> children = {},
                            std::optional<std::vector<std::string>> actions = std::nullopt) {
    return std::make_shared<FakeAXNode>(std::move(attributes), std::move(children), std::move(actions));
}

inline AXElement elementOf(const FakeNodePtr& node) {
    return AXElement(node);
}

// The accessibility service over fake trees: a trust flag and one
// application element per pid. An untrusted service gives `distrust` as its
// cause; a registry that does not answer finds no application at all. It
// follows no application's notifications unless `notifies`; then `send`
// tells each observer that asked for the notification's name.
class FakeAccessibility final : public Accessibility {
public:
    bool trusted = true;
    AXTrust distrust = AXTrust::busMissing;
    bool registryAnswers = true;
    std::map<int, FakeNodePtr> applications;
    int trustQueries = 0;
    int lookups = 0;

    AXTrust trust() override {
        ++trustQueries;
        return trusted ? AXTrust::trusted : distrust;
    }
    AXApplication findApplication(int pid, double) override {
        ++lookups;
        if (!registryAnswers) return {AXElement(), AXLookup::registryMissing};
        auto it = applications.find(pid);
        if (it == applications.end()) return {AXElement(), AXLookup::notRegistered};
        return {AXElement(it->second), AXLookup::found};
    }

    bool notifies = false;
    int observations = 0;
    Subscription observe(const AXElement& element, const std::vector<std::string>& names,
                         std::function<void(const AXNotification&)> notify) override {
        if (!notifies || element.isNull()) return {};
        ++observations;
        return observers_.add([names, notify = std::move(notify)](const AXNotification& notification) {
            if (std::find(names.begin(), names.end(), notification.name) != names.end()) notify(notification);
        });
    }
    void send(const AXNotification& notification) { observers_.notify(notification); }
    std::size_t observerCount() const { return observers_.size(); }

private:
    ObserverList<const AXNotification&> observers_;
};

}  // namespace velmora::platform
