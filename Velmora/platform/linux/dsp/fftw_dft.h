#pragma once

#include <fftw3.h>

namespace velmora::platform {

// The planner flags of every plan `makeDftPlan` makes. FFTW_MEASURE times a few
// candidate algorithms once per process (a few milliseconds; FFTW keeps the
// result for later plans of the same shape) and gives a faster transform than
// FFTW_ESTIMATE's guess. Benchmarks that compare against raw FFTW use the same
// flags, so that both sides run the same algorithm.
inline constexpr unsigned fftwPlannerFlags = FFTW_MEASURE;

}  // namespace velmora::platform
