#pragma once

// What the web-process extension and the view agree on. Plain constants: the
// extension is a module of its own, loaded into every page's process.
namespace velmora::platform::webkit_extension {

// The module's file name in its folder.
inline constexpr const char* kModuleFileName = "libvelmora-web-extension.so";

// The message handler that the extension offers to pages.
inline constexpr const char* kHandlerName = "native";

// Web process -> view, once per page: "(t)" the web process's id.
inline constexpr const char* kHelloMessage = "velmora.extension.hello";
// Web process -> view, per posted message: "(ssbs)" handler name, body as
// JSON, whether the posting frame is the main frame, the frame's address.
inline constexpr const char* kScriptMessage = "velmora.script-message";

// View -> web process, per state packet: "(sb)" the packet as JSON, whether
// the page's side puts back the kept entries it holds that the packet leaves
// out (kPageKeptEntries). Answered with "(u)", one of the deliveries below.
inline constexpr const char* kPacketMessage = "velmora.packet";
inline constexpr unsigned kPacketDelivered = 0;
inline constexpr unsigned kPacketNeedsArtwork = 1;
inline constexpr unsigned kPacketFailed = 2;

}  // namespace velmora::platform::webkit_extension
