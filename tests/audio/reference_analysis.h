/*
 * Turns blocks of samples into loudness, band and spectral features, one overlapping window at a
 * time. ingest measures level on each accepted block and queues its samples per channel; once 2048
 * are waiting, frame transforms them and moves on by 1024. Results gather in latest, which keeps
 * its values between calls, so a short block changes the level but not the spectrum. A change of
 * sample rate or channel count drops the queue and the earlier magnitudes and rebuilds the filters
 * before any new sample is queued.
 */
#pragma once

// A plain, slow rendering of the analysis: every step in the order it is
// described, a direct DFT in long double, all twenty filter weights of every
// bin. The analyser must agree with it up to rounding.

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "Velmora/audio/audio_features.h"

namespace velmora::testing {

class ReferenceAnalysis {
public:
    static constexpr int n = 2048;

    ReferenceAnalysis() {
        // With this factor the window's mean square is 2/3 * (1 + 1/2) = 1, so correction only
        // takes up the rounding of the float weights.
        const double k = std::sqrt(2.0 / 3.0);
        double sum = 0;
        for (int i = 0; i < n; ++i) {
            window[i] = static_cast<float>(k * (1.0 - std::cos(2.0 * std::numbers::pi * i / n)));
            const float square = window[i] * window[i];
            sum += square;
        }
        correction = std::sqrt(sum / n);
        // Twenty centres at equal ratios of about 1.355, from 50 Hz up to 50 * 320 = 16000 Hz.
        for (int j = 0; j < 20; ++j) centers[j] = 50.0 * std::pow(320.0, j / 19.0);
        for (int t = 0; t < n; ++t) {
            const long double angle = -2.0L * std::numbers::pi_v<long double> * t / n;
            cosTable[t] = std::cos(angle);
            sinTable[t] = std::sin(angle);
        }
    }

    // Empty blocks, channels of unequal length and a rate that is not positive return the earlier
    // result before any state changes.
    AudioFeatures ingest(const std::vector<std::vector<float>>& channels, double sampleRate, double now) {
        const std::size_t c = channels.size();
        if (c == 0) return latest;
        const std::size_t f = channels[0].size();
        if (f == 0 || !(sampleRate > 0)) return latest;
        for (const auto& ch : channels)
            if (ch.size() != f) return latest;
        // The buffer and frame totals run on through a restart; only spectral state starts over.
        if (latest.sampleRate != sampleRate || c != pending.size()) {
            pending.assign(c, {});
            previous.clear();
            latest.spectrum.fill(0);
            latest.centroid = latest.flatness = latest.flux = latest.analysisAt = 0;
            latest.spectralFrames = 0;
            buildFilters(sampleRate);
        }
        double squares = 0;
        double peak = 0;
        for (std::size_t i = 0; i < f; ++i) {
            for (std::size_t ch = 0; ch < c; ++ch) {
                float v = channels[ch][i];
                // Zeroed before queueing, because one NaN would spread to every bin of each window
                // that holds it.
                if (std::isnan(v) || std::isinf(v)) v = 0;
                pending[ch].push_back(v);
                squares += static_cast<double>(v) * static_cast<double>(v);
                peak = std::max(peak, static_cast<double>(std::fabs(v)));
            }
        }
        latest.rms = std::sqrt(squares / static_cast<double>(f * c));
        latest.peak = peak;
        latest.sampleRate = sampleRate;
        latest.receivedAt = now;
        latest.buffers += 1;
        latest.frames += static_cast<std::int64_t>(f);
        while (pending[0].size() >= static_cast<std::size_t>(n)) frame(sampleRate, now);
        return latest;
    }

    AudioFeatures latest;
    std::vector<std::array<double, 20>> filters;

private:
    // The upper limit is exclusive. At 48000 Hz bins lie 23.4375 Hz apart, so bins 1 to 853 count
    // and bin 854, at 20015.6 Hz, does not.
    bool inRange(double fk, double rate) const { return fk >= 20 && fk < std::min(rate / 2, 20000.0); }

    void buildFilters(double rate) {
        const double s = std::log(centers[1] / centers[0]);
        filters.assign(1024, {});
        for (int k = 0; k < 1024; ++k) {
            const double fk = k * rate * (1.0 / 2048);
            if (fk == 0) continue;
            // Each filter is a triangle over log frequency: 1 at its own centre, 0 at the
            // neighbouring centres and beyond. A bin at the geometric mean of two centres gives
            // half its power to each.
            for (int j = 0; j < 20; ++j)
                filters[k][j] = std::max(0.0, 1 - std::fabs(std::log(fk / centers[j])) / s);
        }
    }

    void frame(double rate, double now) {
        const double c = static_cast<double>(pending.size());
        // The time of the window's middle, taking now as the end of the queue. With 2048 samples
        // waiting at 48000 Hz it is 1024 / 48000 s, about 21 ms, before now. It has to be read
        // before the samples are erased below.
        const double t = now - (static_cast<double>(pending[0].size()) - 1024) / rate;
        double low = 0, mid = 0, high = 0;
        std::vector<double> power(1024, 0.0);
        for (auto& samples : pending) {
            std::vector<float> x(n);
            for (int i = 0; i < n; ++i) x[i] = samples[i] * window[i];
            for (int k = 1; k < 1024; ++k) {
                const double fk = k * rate * (1.0 / 2048);
                if (!inRange(fk, rate)) continue;
                long double re = 0, im = 0;
                for (int i = 0; i < n; ++i) {
                    // Whole turns drop out, so one period of the tables serves every bin; the
                    // largest product, 1023 * 2047, fits an int.
                    const int phase = (k * i) % n;
                    re += x[i] * cosTable[phase];
                    im += x[i] * sinTable[phase];
                }
                const float r = static_cast<float>(re), m = static_cast<float>(im);
                const float p32 = r * r + m * m;
                // Channels are averaged as power, not as samples, so opposite phases do not
                // cancel.
                const double p = static_cast<double>(p32) / c;
                (fk < 250 ? low : fk < 2000 ? mid : high) += p;
                power[k] += p;
            }
            samples.erase(samples.begin(), samples.begin() + 1024);
        }
        // The factor 2 stands for the mirrored negative frequencies, which makes this an RMS: a
        // full-scale cosine on a bin well inside the band gives about 0.707.
        latest.low = std::sqrt(2 * low) / 2048 / correction;
        latest.mid = std::sqrt(2 * mid) / 2048 / correction;
        latest.high = std::sqrt(2 * high) / 2048 / correction;

        std::array<double, 20> acc{};
        std::vector<double> magnitude(1024, 0.0);
        double count = 0, logs = 0, sum = 0, weighted = 0, flux = 0;
        for (int k = 1; k < 1024; ++k) {
            const double fk = k * rate * (1.0 / 2048);
            if (!inRange(fk, rate)) continue;
            for (int j = 0; j < 20; ++j) acc[j] += power[k] * filters[k][j];
            const double m = std::sqrt(power[k]);
            magnitude[k] = m;
            count += 1;
            // The floor keeps the logarithm finite for a silent bin.
            logs += std::log(std::max(1e-12, m));
            sum += m;
            weighted += fk * m;
            if (previous.size() == 1024) flux += std::max(0.0, m - previous[k]);
        }
        for (int j = 0; j < 20; ++j) latest.spectrum[j] = std::sqrt(2 * acc[j]) / 2048 / correction;
        latest.centroid = sum > 1e-8 ? weighted / sum : 0;
        // Geometric mean over arithmetic mean: equal magnitudes give 1, a lone peak comes near 0.
        latest.flatness = sum > 1e-8 ? std::min(1.0, std::exp(logs / count) / (sum / count)) : 0;
        // Only rises count, as a share of the present sum: every bin going from 2 to 3 gives 1/3.
        // The first window after a restart has nothing to compare with and gives 0.
        latest.flux = previous.size() == 1024 && sum > 1e-8 ? std::min(1.0, flux / sum) : 0;
        latest.analysisAt = t;
        latest.spectralFrames += 1;
        previous = magnitude;
    }

    std::array<float, n> window{};
    double correction = 1;
    std::array<double, 20> centers{};
    std::array<long double, n> cosTable{}, sinTable{};
    // One queue per channel, all equally long; fewer than 2048 samples stay in each after ingest.
    std::vector<std::vector<float>> pending;
    std::vector<double> previous;
};

}  // namespace velmora::testing
