#pragma once

namespace velmora::music::followed_source_bus {

// Where a running Velmora tells its tools which source it follows: an
// object under the application's own bus name, so that a one-shot tool,
// which sees no playback history, can take the choice made by the process
// that has watched every player change.
inline constexpr const char* kBusName = "com.tallowmere.velmora";
inline constexpr const char* kObjectPath = "/com/tallowmere/velmora/Source";
inline constexpr const char* kInterface = "com.tallowmere.Velmora.Source";
// The source followed now, named as the tools' --source takes it; "" while
// none is followed.
inline constexpr const char* kFollowed = "Followed";
// The "musicSource" preference as stored: "automatic" or a name.
inline constexpr const char* kSetting = "Setting";

}  // namespace velmora::music::followed_source_bus
