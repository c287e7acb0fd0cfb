/*
 * Packs float samples into an audio sample buffer by describing them as linear PCM and listing
 * pointers into one shared vector. The sample buffer holds that vector as its storage, so the
 * pointers stay good in every copy of it.
 */
#include "Velmora/platform/capture.h"

#include <algorithm>
#include <utility>

namespace velmora::platform {

SampleBuffer makeFloatAudioSampleBuffer(std::vector<float> interleaved, std::uint32_t channels,
                                        double sampleRate, bool planar) {
    SampleBuffer buffer;
    // Interleaved stereo takes 8 bytes per frame; a planar buffer holds one channel, so 4.
    const std::uint32_t bytesPerFrame = planar ? 4 : 4 * channels;
    AudioStreamBasicDescription format;
    format.sampleRate = sampleRate;
    format.formatID = audioFormatLinearPCM;
    format.formatFlags =
        audioFormatFlagIsFloat | audioFormatFlagIsPacked | (planar ? audioFormatFlagIsNonInterleaved : 0);
    format.bytesPerPacket = bytesPerFrame;
    format.framesPerPacket = 1;
    format.bytesPerFrame = bytesPerFrame;
    format.channelsPerFrame = channels;
    format.bitsPerChannel = 32;
    buffer.formatDescription = FormatDescription{format};

    std::vector<AudioBuffer> list;
    // Leaves a present but empty list, and keeps zero out of the division below.
    if (channels == 0) {
        buffer.audioBufferList = std::move(list);
        return buffer;
    }
    const std::size_t frames = interleaved.size() / channels;
    if (!planar) {
        auto storage = std::make_shared<std::vector<float>>(std::move(interleaved));
        list.push_back(
            {channels, static_cast<std::uint32_t>(storage->size() * sizeof(float)), storage->data()});
        buffer.storage = std::move(storage);
    } else {
        // Each channel starts on a 16-byte boundary, as the buffers of a list do.
        const std::size_t stride = (frames + 3) / 4 * 4;
        // Five frames give a stride of 8 floats, so the second channel starts at byte 32. The
        // padding stays zero and is not counted in the buffer's byte size.
        auto storage = std::make_shared<std::vector<float>>(stride * channels);
        for (std::uint32_t c = 0; c < channels; ++c) {
            float* out = storage->data() + c * stride;
            for (std::size_t i = 0; i < frames; ++i) out[i] = interleaved[i * channels + c];
            list.push_back({1, static_cast<std::uint32_t>(frames * sizeof(float)), out});
        }
        buffer.storage = std::move(storage);
    }
    buffer.audioBufferList = std::move(list);
    return buffer;
}

}  // namespace velmora::platform
