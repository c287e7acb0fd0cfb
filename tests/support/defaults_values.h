#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "Velmora/platform/defaults.h"

namespace velmora::platform::stored {

// Stored values of one kind each, for putting straight into a store.
inline DefaultsValue integer(std::int64_t v) {
    return DefaultsValue{std::in_place_type<std::int64_t>, v};
}
inline DefaultsValue real(double v) {
    return DefaultsValue{std::in_place_type<double>, v};
}
inline DefaultsValue boolean(bool v) {
    return DefaultsValue{std::in_place_type<bool>, v};
}
inline DefaultsValue text(std::string v) {
    return DefaultsValue{std::in_place_type<std::string>, std::move(v)};
}

}  // namespace velmora::platform::stored
