/*
 * Computes a fixed-length real-to-complex transform in single precision with FFTW, and fills the
 * window that goes with it. `makeDftPlan` allocates both buffers, plans on them and hands all
 * three to the plan object, which owns them from then on. A caller writes the input, executes,
 * then reads the output, both in place.
 */
#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "Velmora/platform/dft.h"
#include "Velmora/platform/linux/fftw_dft.h"

namespace velmora::platform {

namespace {

// FFTW's planner keeps process-wide state and is not thread-safe; executing an
// existing plan is. Every plan creation and destruction goes through this lock.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

// The output is handed out by reinterpreting FFTW's pairs as std::complex, which needs equal
// sizes.
static_assert(sizeof(std::complex<float>) == sizeof(fftwf_complex));

class FftwDftPlan final : public DftPlan {
public:
    FftwDftPlan(float* in, fftwf_complex* out, fftwf_plan plan) : in_(in), out_(out), plan_(plan) {}

    ~FftwDftPlan() override {
        std::lock_guard lock(plannerMutex());
        fftwf_destroy_plan(plan_);
        fftwf_free(out_);
        fftwf_free(in_);
    }

    FftwDftPlan(const FftwDftPlan&) = delete;
    FftwDftPlan& operator=(const FftwDftPlan&) = delete;

    std::span<float, length> input() override { return std::span<float, length>(in_, length); }

    // Takes no lock; the arrays are the ones planned on, so FFTW's alignment requirement holds.
    void execute() override { fftwf_execute_dft_r2c(plan_, in_, out_); }

    std::span<const std::complex<float>, bins> output() const override {
        return std::span<const std::complex<float>, bins>(reinterpret_cast<const std::complex<float>*>(out_),
                                                          bins);
    }

private:
    float* in_;
    fftwf_complex* out_;
    fftwf_plan plan_;
};

}  // namespace

std::unique_ptr<DftPlan> makeDftPlan() {
    std::lock_guard lock(plannerMutex());
    auto* in = static_cast<float*>(fftwf_malloc(sizeof(float) * DftPlan::length));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * DftPlan::bins));
    fftwf_plan plan = nullptr;
    if (in != nullptr && out != nullptr) {
        // FFTW_MEASURE scribbles over the buffers while planning; they are
        // cleared afterwards so that a fresh plan starts from zeros.
        plan = fftwf_plan_dft_r2c_1d(static_cast<int>(DftPlan::length), in, out, fftwPlannerFlags);
    }
    // A failed allocation also ends here, because the plan is then never made.
    if (plan == nullptr) {
        fftwf_free(out);
        fftwf_free(in);
        return nullptr;
    }
    std::fill_n(in, DftPlan::length, 0.0f);
    std::fill_n(reinterpret_cast<float*>(out), 2 * DftPlan::bins, 0.0f);
    return std::make_unique<FftwDftPlan>(in, out, plan);
}

void fillHannWindow(std::span<float> window) {
    // This scale makes the mean square of the window 1: for size 4 the values are about 0, 0.816,
    // 1.633 and 0.816, whose squares add up to 4.
    const double k = std::sqrt(2.0 / 3.0);
    const double size = static_cast<double>(window.size());
    for (std::size_t n = 0; n < window.size(); ++n) {
        window[n] =
            static_cast<float>(k * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / size)));
    }
}

}  // namespace velmora::platform
