#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Velmora/platform/geometry.h"
#include "Velmora/platform/image.h"
#include "Velmora/platform/packet.h"
#include "Velmora/platform/page_kept_entries.h"
#include "Velmora/platform/view.h"

namespace velmora::platform {

// Where a script message or a frame comes from. `port` is 0 when the address
// names none (the scheme's default port).
struct SecurityOrigin {
    std::string protocol;
    std::string host;
    int port = 0;
    friend bool operator==(const SecurityOrigin&, const SecurityOrigin&) = default;
};

struct FrameInfo {
    bool isMainFrame = false;
    std::string url;  // the frame's address when the message was posted
    SecurityOrigin securityOrigin;
};

// One message a page posted with
// window.webkit.messageHandlers.<name>.postMessage(body).
struct ScriptMessage {
    std::string name;
    Packet body;  // the posted value as JSON (null for undefined)
    FrameInfo frameInfo;
};

enum class UserScriptInjectionTime { atDocumentStart, atDocumentEnd };

// A navigation about to happen, for the policy decision. New-window requests
// (target="_blank", window.open) come here too, with `targetsNewWindow`.
struct NavigationAction {
    std::optional<std::string> url;  // absent when the request has no address
    bool targetsNewWindow = false;
};

enum class NavigationPolicy { allow, cancel };

// The outcome of evaluating a script: its value as JSON, or the error. A
// value JSON cannot carry (a function, a DOM node) is an error too.
struct ScriptResult {
    Packet value;       // null for undefined and null
    std::string error;  // empty on success
    bool ok() const { return error.empty(); }
};

// How a state packet fared: the page's receiver took it (whatever it then
// did with it), the page holds nothing to put back into it (a new page, a new
// process: nothing was handed on), or it never reached a receiver.
enum class PacketDelivery { delivered, needsArtwork, failed };

// What a hit test found under a point.
struct ViewHit {
    std::string typeName;    // the toolkit's type name of the widget hit
    bool inWebView = false;  // the web view itself or something inside it
};

// The embedded web view that shows the companion page. Main thread only;
// every callback and completion also runs on the main thread.
//
// Geometry: `frame` is in the coordinates of the view that holds it (origin
// at its bottom left, y up); the web view's own coordinates are flipped
// (origin at the top left, y down), as a page's are.
class WebView : public View {
public:
    // Page -> native. Registers the handler for one message name. Messages
    // carry where they came from; after removal none is delivered, whatever
    // the page still posts. Answers false for a name the desktop layer cannot
    // offer to pages.
    virtual bool addScriptMessageHandler(const std::string& name,
                                         std::function<void(const ScriptMessage&)> handler) = 0;
    virtual void removeScriptMessageHandler(const std::string& name) = 0;

    // Injected into every page loaded from now on.
    virtual void addUserScript(const std::string& source, UserScriptInjectionTime time,
                               bool forMainFrameOnly) = 0;

    // Loads an address. A load that has not received its first response after
    // `timeoutSeconds` is stopped and reported as a provisional failure.
    virtual void load(const std::string& url, double timeoutSeconds) = 0;
    virtual void reload() = 0;
    virtual std::string url() const = 0;

    // Evaluates `script` in the main frame; `completion` runs exactly once,
    // also when the view goes away first (with an error).
    virtual void evaluateJavaScript(const std::string& script,
                                    std::function<void(ScriptResult)> completion) = 0;
    // Hands a state packet (JSON text) to the main frame's
    // window.receiveNative as a value read from that text, with no script
    // text of its own: a page that is handed packets many times a second
    // must not be made to compile each one. With `reuseArtwork` the packet's
    // "music" object leaves out those of kPageKeptEntries (the artwork) that
    // the page's side holds, and that side puts back the
    // last ones it was handed, so the page's code sees them in every packet;
    // a packet with the flag names every entry the page holds or leaves it
    // out to be put back. `completion` runs exactly once, also when the view
    // goes away first (failed).
    virtual void postPacket(const std::string& json, bool reuseArtwork,
                            std::function<void(PacketDelivery)> completion) = 0;
    // The visible part of the page as drawn, with its transparency; nothing
    // when the view cannot draw (hidden, no page). Completion exactly once.
    virtual void takeSnapshot(std::function<void(std::optional<Image>)> completion) = 0;

    // Navigation delegate. Asked for every navigation; absent means allow.
    std::function<NavigationPolicy(const NavigationAction&)> decidePolicy;
    // A load failed before the page's first response arrived, with the
    // error's localised description. Loads that were cancelled (by the
    // policy, or by a newer load) are not reported.
    std::function<void(const std::string& description)> onProvisionalNavigationFailed;
    // The page's process ended; the page is gone until `reload`.
    std::function<void()> onWebContentProcessTerminated;

    // Geometry and visibility.
    virtual Rect frame() const = 0;
    virtual void setFrame(const Rect& frame) = 0;
    Rect bounds() const { return {0, 0, frame().width(), frame().height()}; }
    virtual bool isFlipped() const { return true; }
    virtual bool isHidden() const = 0;
    virtual void setHidden(bool hidden) = 0;

    // Keyboard focus: gives it to the page, and whether it is in the page.
    virtual void focus() = 0;
    virtual bool containsFocus() const = 0;

    // A click on an inactive window reaches the page at once.
    virtual bool acceptsFirstMouse() const = 0;
};

}  // namespace velmora::platform
