/*
 * Lifts the soft descriptor limit to the hard one with getrlimit and setrlimit.
 */
#include "Velmora/server/descriptor_limit.h"

#include <sys/resource.h>

namespace velmora {

unsigned long raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        // Kept so that a refused raise still returns the limit in force.
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
    }
    return static_cast<unsigned long>(limit.rlim_cur);
}

}  // namespace velmora
