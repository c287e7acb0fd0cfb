#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Velmora/platform/web_clipping_view.h"
#include "Velmora/platform/web_view.h"

namespace velmora::platform {

// A web view that records what it is asked and lets the test play the page:
// deliver messages, answer evaluations and snapshots when it chooses, fail a
// load, end the page's process. A posted packet is played as the page's side
// plays it: the kept entries it leaves out are put back from the last ones
// posted (or, while this page holds none, it is answered needsArtwork at
// once), and
// the whole packet then reaches the page as the script
// window.receiveNative?.(packet), recorded and answered as every evaluation
// is.
class RecordingWebView : public WebView {
public:
    struct UserScript {
        std::string source;
        UserScriptInjectionTime time;
        bool forMainFrameOnly;
    };
    struct Load {
        std::string url;
        double timeoutSeconds;
    };

    std::map<std::string, std::function<void(const ScriptMessage&)>> handlers;
    std::vector<std::string> removedHandlers;
    std::vector<UserScript> userScripts;
    std::vector<Load> loads;
    int reloads = 0;
    std::vector<std::string> evaluated;  // every script, in order
    std::deque<std::pair<std::string, std::function<void(ScriptResult)>>> pendingEvaluations;
    std::deque<std::function<void(std::optional<Image>)>> pendingSnapshots;
    struct Posted {
        std::string json;
        bool reuseArtwork;
    };
    std::vector<Posted> posted;        // every packet as it crossed to the page, in order
    std::map<std::string, Packet> pageKept;  // what the page's side holds; a new page holds none
    Rect currentFrame;
    bool hidden = false;
    bool focused = false;
    int focusCalls = 0;

    bool addScriptMessageHandler(const std::string& name,
                                 std::function<void(const ScriptMessage&)> handler) override {
        handlers[name] = std::move(handler);
        return true;
    }
    void removeScriptMessageHandler(const std::string& name) override {
        handlers.erase(name);
        removedHandlers.push_back(name);
    }
    void addUserScript(const std::string& source, UserScriptInjectionTime time,
                       bool forMainFrameOnly) override {
        userScripts.push_back({source, time, forMainFrameOnly});
    }
    void load(const std::string& url, double timeoutSeconds) override {
        loads.push_back({url, timeoutSeconds});
        pageKept.clear();
    }
    void reload() override {
        ++reloads;
        pageKept.clear();
    }
    std::string url() const override { return loads.empty() ? std::string() : loads.back().url; }

    void evaluateJavaScript(const std::string& script,
                            std::function<void(ScriptResult)> completion) override {
        evaluated.push_back(script);
        pendingEvaluations.emplace_back(script, std::move(completion));
    }
    void postPacket(const std::string& json, bool reuseArtwork,
                    std::function<void(PacketDelivery)> completion) override {
        posted.push_back({json, reuseArtwork});
        Packet packet = parsePacket(json);
        if (!packet.is_object()) {
            completion(PacketDelivery::failed);
            return;
        }
        if (auto music = packet.find("music"); music != packet.end() && music->is_object()) {
            if (reuseArtwork && pageKept.empty()) {
                completion(PacketDelivery::needsArtwork);
                return;
            }
            for (std::string_view entry : kPageKeptEntries) {
                const std::string name(entry);
                if (auto found = music->find(name); found != music->end()) {
                    pageKept[name] = *found;
                } else if (auto held = pageKept.find(name); reuseArtwork && held != pageKept.end()) {
                    (*music)[name] = held->second;
                }
            }
        }
        evaluateJavaScript("window.receiveNative?.(" + serializeASCII(packet).value_or("null") + ")",
                           [completion = std::move(completion)](ScriptResult result) {
                               completion(result.ok() ? PacketDelivery::delivered : PacketDelivery::failed);
                           });
    }
    void takeSnapshot(std::function<void(std::optional<Image>)> completion) override {
        pendingSnapshots.push_back(std::move(completion));
    }

    Rect frame() const override { return currentFrame; }
    void setFrame(const Rect& frame) override { currentFrame = frame; }
    bool isHidden() const override { return hidden; }
    void setHidden(bool h) override { hidden = h; }
    void focus() override {
        focused = true;
        ++focusCalls;
    }
    bool containsFocus() const override { return focused; }
    bool acceptsFirstMouse() const override { return true; }

    // The page's side.

    // Posts as the companion page would, from the main frame of `origin` by default.
    bool post(const Packet& body, SecurityOrigin origin = {"http", "127.0.0.1", 0}, bool isMainFrame = true,
              const std::string& name = "native") {
        auto handler = handlers.find(name);
        if (handler == handlers.end()) return false;
        ScriptMessage message{name, body, {isMainFrame, origin.protocol + "://" + origin.host, origin}};
        auto deliver = handler->second;
        deliver(message);
        return true;
    }
    // Answers the oldest evaluation still waiting; false when none waits.
    bool completeEvaluation(ScriptResult result = {}) {
        if (pendingEvaluations.empty()) return false;
        auto completion = std::move(pendingEvaluations.front().second);
        pendingEvaluations.pop_front();
        if (completion) completion(std::move(result));
        return true;
    }
    bool completeSnapshot(std::optional<Image> image) {
        if (pendingSnapshots.empty()) return false;
        auto completion = std::move(pendingSnapshots.front());
        pendingSnapshots.pop_front();
        if (completion) completion(std::move(image));
        return true;
    }
    // The navigation delegate's answer for an address (allow when none is set).
    NavigationPolicy navigate(std::optional<std::string> url, bool targetsNewWindow = false) {
        return decidePolicy ? decidePolicy({std::move(url), targetsNewWindow}) : NavigationPolicy::allow;
    }
    void failProvisionalNavigation(const std::string& description) {
        if (onProvisionalNavigationFailed) onProvisionalNavigationFailed(description);
    }
    void terminateWebContentProcess() {
        pageKept.clear();
        if (onWebContentProcessTerminated) onWebContentProcessTerminated();
    }
};

// The clipping view's double: a corner radius, a frame the test sets, and
// hit-test answers the test gives.
class RecordingClippingView : public WebClippingView {
public:
    // Not owned, and null until setWebView runs.
    WebView* web = nullptr;
    double radius = 0;
    Rect currentFrame;
    std::function<std::optional<ViewHit>(Point)> hit;

    void setWebView(WebView& w) override { web = &w; }
    double cornerRadius() const override { return radius; }
    void setCornerRadius(double r) override { radius = r; }
    Rect frame() const override { return currentFrame; }
    std::optional<ViewHit> hitTest(Point point) const override {
        // Without a callback each point is a miss.
        return hit ? hit(point) : std::optional<ViewHit>{};
    }
};

}  // namespace velmora::platform
