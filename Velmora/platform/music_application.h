#pragma once

// The application every part of Velmora follows as "Music": its bundle
// identifier names its audio for the capture, its desktop entry and bus name
// for the workspace, its window for the cover and its accessibility tree.
namespace velmora {

inline constexpr const char* kMusicBundleIdentifier = "com.apple.Music";

}  // namespace velmora
