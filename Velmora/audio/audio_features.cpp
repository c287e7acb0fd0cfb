/*
 * Converts linear RMS to decibels; the 0.00001 floor keeps log10 finite at silence.
 */
#include "Velmora/audio/audio_features.h"

#include <algorithm>
#include <cmath>

namespace velmora {

double AudioFeatures::db() const {
    return std::max(20.0 * std::log10(std::max(rms, 0.00001)), -100.0);
}

}  // namespace velmora
