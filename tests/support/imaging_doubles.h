/*
 * Gives tests picture encoders with canned results, so no real codec runs. The classes differ in
 * which format succeeds: neither, PNG only or JPEG only. None keeps state, so calls may come in
 * any order.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Velmora/platform/imaging.h"

namespace velmora::platform {

// Encodes nothing: every picture fails.
class NoImaging final : public Imaging {
public:
    std::optional<std::vector<std::uint8_t>> jpegData(const ImageBuffer&, double) override { return std::nullopt; }
    std::optional<std::vector<std::uint8_t>> pngData(const ImageBuffer&) override { return std::nullopt; }
    std::string base64(std::span<const std::uint8_t>) override { return ""; }
};

// Any image with pixels becomes the same PNG bytes, "PNG".
class StampImaging final : public Imaging {
public:
    std::optional<std::vector<std::uint8_t>> jpegData(const ImageBuffer&, double) override { return std::nullopt; }
    std::optional<std::vector<std::uint8_t>> pngData(const ImageBuffer& image) override {
        // Only the width is looked at: 0 or less gives no data, and height and pixels play no
        // part.
        if (image.width <= 0) return std::nullopt;
        return std::vector<std::uint8_t>{'P', 'N', 'G'};
    }
    std::string base64(std::span<const std::uint8_t>) override { return ""; }
};

// Any picture becomes the same JPEG bytes, "AQID" in base64.
class ConstantJpegImaging final : public Imaging {
public:
    std::optional<std::vector<std::uint8_t>> jpegData(const ImageBuffer&, double) override {
        return std::vector<std::uint8_t>{1, 2, 3};
    }
    std::optional<std::vector<std::uint8_t>> pngData(const ImageBuffer&) override { return std::nullopt; }
    // Ignores its argument; 1, 2, 3 split into six-bit groups 0, 16, 8, 3, giving A, Q, I, D, so
    // change this together with jpegData.
    std::string base64(std::span<const std::uint8_t>) override { return "AQID"; }
};

}  // namespace velmora::platform
