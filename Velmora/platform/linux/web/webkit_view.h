#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Velmora/platform/web_view.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GCancellable GCancellable;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitNavigationAction WebKitNavigationAction;

namespace velmora::platform {

// Sets what the page's processes read from the environment at their start,
// before any thread of ours runs (setenv is not thread-safe). Mesa's software
// renderer starts one thread per core and wakes them all for every frame; for
// a 220x80 capsule that costs more than the shading itself, and four threads
// keep the expanded panel at 60 frames. A value the user set is kept, and a
// GPU driver ignores it.
void prepareWebProcessEnvironment();

// The web view on WebKitGTK 4.1: a transparent WebKitWebView in a web
// context of its own, whose pages get their message handler from our
// web-process extension (webkit_message_extension.cpp). GTK must be
// initialised; main thread only.
class WebKitView final : public WebView {
public:
    // `extensionFolder` holds the extension module and nothing else that is a
    // web extension (WebKit loads every module there). Without a loadable
    // module the view cannot exist: the page could never reach us, so this
    // answers nothing and says why in `failure`.
    static std::unique_ptr<WebKitView> create(const std::filesystem::path& extensionFolder,
                                              std::string& failure);
    ~WebKitView() override;

    WebKitView(const WebKitView&) = delete;
    WebKitView& operator=(const WebKitView&) = delete;

    bool addScriptMessageHandler(const std::string& name,
                                 std::function<void(const ScriptMessage&)> handler) override;
    void removeScriptMessageHandler(const std::string& name) override;
    void addUserScript(const std::string& source, UserScriptInjectionTime time,
                       bool forMainFrameOnly) override;

    void load(const std::string& url, double timeoutSeconds) override;
    void reload() override;
    std::string url() const override;

    void evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) override;
    void postPacket(const std::string& json, bool reuseArtwork,
                    std::function<void(PacketDelivery)> completion) override;
    void takeSnapshot(std::function<void(std::optional<Image>)> completion) override;

    Rect frame() const override { return frame_; }
    void setFrame(const Rect& frame) override;
    bool isHidden() const override;
    void setHidden(bool hidden) override;

    void focus() override;
    bool containsFocus() const override;
    bool acceptsFirstMouse() const override { return true; }

    GtkWidget* widget() const;
    // The process that runs the current page, once its extension has
    // reported; 0 before and after that process has gone.
    std::int64_t webProcessIdentifier() const { return webProcess_; }

    struct Signals;

private:
    WebKitView(WebKitWebContext* context, std::filesystem::path extensionFolder);
    void armLoadTimeout(double seconds);
    void disarmLoadTimeout();
    NavigationPolicy ask(WebKitNavigationAction* action, bool newWindow);
    void reportProvisionalFailure(const std::string& description);

    friend struct Signals;

    std::filesystem::path extensionFolder_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    std::map<std::string, std::function<void(const ScriptMessage&)>> handlers_;
    Rect frame_;
    std::string allowedNewWindow_;  // the new window the policy has just allowed
    unsigned loadTimeout_ = 0;      // GLib source id
    double lastTimeout_ = 60;
    bool extensionSaidHello_ = false;
    std::int64_t webProcess_ = 0;
};

}  // namespace velmora::platform
