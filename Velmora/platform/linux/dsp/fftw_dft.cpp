#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>

#include "Velmora/platform/dft.h"
#include "Velmora/platform/linux/dsp/fftw_dft.h"

namespace velmora::platform {

namespace {

// FFTW's planner keeps process-wide state and is not thread-safe; executing an
// existing plan is. Every plan creation and destruction goes through this lock.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

static_assert(sizeof(std::complex<float>) == sizeof(fftwf_complex));

// The buffers start at fixed offsets within their pages, chosen together with
// the analyser's arrays that stream beside them: the input apart from the
// samples and window the caller multiplies into it, the output a little ahead
// of where the caller stores the powers it reads from it. Any offset that
// keeps FFTW's SIMD alignment gives the same results.
constexpr std::size_t page = 4096;
constexpr std::size_t inputOffset = 2048;
constexpr std::size_t outputOffset = 3904;

// A block of `bytes` starting `offset` bytes into a page, with its own start
// kept in `block` for freeing.
void* placeInPage(std::size_t bytes, std::size_t offset, void*& block) {
    const std::size_t total = (offset + bytes + page - 1) / page * page;
    block = std::aligned_alloc(page, total);
    return block == nullptr ? nullptr : static_cast<unsigned char*>(block) + offset;
}

class FftwDftPlan final : public DftPlan {
public:
    FftwDftPlan(void* inBlock, float* in, void* outBlock, fftwf_complex* out, fftwf_plan plan)
        : inBlock_(inBlock), in_(in), outBlock_(outBlock), out_(out), plan_(plan) {}

    ~FftwDftPlan() override {
        std::lock_guard lock(plannerMutex());
        fftwf_destroy_plan(plan_);
        std::free(outBlock_);
        std::free(inBlock_);
    }

    FftwDftPlan(const FftwDftPlan&) = delete;
    FftwDftPlan& operator=(const FftwDftPlan&) = delete;

    std::span<float, length> input() override { return std::span<float, length>(in_, length); }

    void execute() override { fftwf_execute_dft_r2c(plan_, in_, out_); }

    std::span<const std::complex<float>, bins> output() const override {
        return std::span<const std::complex<float>, bins>(reinterpret_cast<const std::complex<float>*>(out_),
                                                          bins);
    }

private:
    void* inBlock_;
    float* in_;
    void* outBlock_;
    fftwf_complex* out_;
    fftwf_plan plan_;
};

}  // namespace

std::unique_ptr<DftPlan> makeDftPlan() {
    std::lock_guard lock(plannerMutex());
    void* inBlock = nullptr;
    void* outBlock = nullptr;
    auto* in = static_cast<float*>(placeInPage(sizeof(float) * DftPlan::length, inputOffset, inBlock));
    auto* out = static_cast<fftwf_complex*>(
        placeInPage(sizeof(fftwf_complex) * DftPlan::bins, outputOffset, outBlock));
    fftwf_plan plan = nullptr;
    if (in != nullptr && out != nullptr) {
        // FFTW_MEASURE scribbles over the buffers while planning; they are
        // cleared afterwards so that a fresh plan starts from zeros.
        plan = fftwf_plan_dft_r2c_1d(static_cast<int>(DftPlan::length), in, out, fftwPlannerFlags);
    }
    if (plan == nullptr) {
        std::free(outBlock);
        std::free(inBlock);
        return nullptr;
    }
    std::fill_n(in, DftPlan::length, 0.0f);
    std::fill_n(reinterpret_cast<float*>(out), 2 * DftPlan::bins, 0.0f);
    return std::make_unique<FftwDftPlan>(inBlock, in, outBlock, out, plan);
}

void fillHannWindow(std::span<float> window) {
    const double k = std::sqrt(2.0 / 3.0);
    const double size = static_cast<double>(window.size());
    for (std::size_t n = 0; n < window.size(); ++n) {
        window[n] =
            static_cast<float>(k * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / size)));
    }
}

}  // namespace velmora::platform
