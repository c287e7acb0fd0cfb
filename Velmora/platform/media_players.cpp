/*
 * Gives each request outcome a constant string spelled like its enumerator.
 */
#include "Velmora/platform/media_players.h"

namespace velmora::platform {

const char* toString(MediaPlayerStatus status) {
    switch (status) {
        case MediaPlayerStatus::ok:
            return "ok";
        case MediaPlayerStatus::timedOut:
            return "timedOut";
        case MediaPlayerStatus::notOwned:
            return "notOwned";
        case MediaPlayerStatus::error:
            return "error";
    }
    // Reached only by a value outside the enumerators, which then reads as an error.
    return "error";
}

}  // namespace velmora::platform
