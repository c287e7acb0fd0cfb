#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>

namespace velmora::platform {

// A plan for the forward DFT of length 2048 over real input, in single
// precision and without any scaling: X_k = sum_n x_n * exp(-2 pi i k n / 2048).
// Real input has a conjugate-symmetric spectrum, so only bins 0..1024 are
// produced; bins 1025..2047 follow as conj(X_{2048-k}).
//
// The plan owns aligned input and output buffers: the caller writes the input,
// calls `execute()` and reads the output, and nothing is allocated per
// transform. One plan may be used by one thread at a time; separate plans may
// run on separate threads.
class DftPlan {
public:
    static constexpr std::size_t length = 2048;
    static constexpr std::size_t bins = length / 2 + 1;

    virtual ~DftPlan() = default;

    virtual std::span<float, length> input() = 0;
    virtual void execute() = 0;
    virtual std::span<const std::complex<float>, bins> output() const = 0;
};

// Makes the platform's plan; null when the platform cannot make one.
std::unique_ptr<DftPlan> makeDftPlan();

using DftPlanFactory = std::function<std::unique_ptr<DftPlan>()>;

// Fills `window` with the periodic Hann window in its normalised form,
// w[n] = sqrt(2/3) * (1 - cos(2 pi n / N)) for N = window.size(); the factor
// makes the window's RMS 1, so levels measured through it keep their scale.
void fillHannWindow(std::span<float> window);

}  // namespace velmora::platform
