/*
 * Maps each priority to a fixed string literal, so callers free nothing; `standard` reads
 * "default", and so does a value outside the enumeration, which falls past the switch.
 */
#include "Velmora/platform/executor.h"

namespace velmora::platform {

const char* toString(QualityOfService qos) {
    switch (qos) {
        case QualityOfService::userInteractive:
            return "userInteractive";
        case QualityOfService::userInitiated:
            return "userInitiated";
        case QualityOfService::standard:
            return "default";
        case QualityOfService::utility:
            return "utility";
        case QualityOfService::background:
            return "background";
    }
    return "default";
}

}  // namespace velmora::platform
