// The arithmetic of the oneDNN engine's int8 convolutions: weights as
// signed 8-bit integers with a scale per output channel, activations as
// unsigned 8-bit integers with one scale per tensor (from calibration),
// 32-bit sums taken back to real values by one multiplier per channel.
// A real value v stands as q = round(v / scale) (half to even, saturated).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace camplatform::infer::int8 {

// The largest stored weight. Without VNNI oneDNN's direct and 1 x 1
// kernels add the u8 x s8 products in pairs into 16 bits with saturation
// (vpmaddubsw), so there a weight keeps 7 bits: 2 x 255 x 63 = 32130 fits,
// 2 x 255 x 127 does not. Its depthwise kernels widen every product to 32
// bits and keep 8 bits everywhere.
constexpr int kWeightLimit = 127;
constexpr int kWeightLimitNoVnni = 63;

// The limit on this processor (the oneDNN engine asks oneDNN for its
// instruction set).
int weight_limit();

struct ChannelWeights {
  std::vector<int8_t> values;  // in the order given
  std::vector<float> scales;   // one an output channel
};

// Weights of `channels` output channels, `per_channel` values each, one
// channel after the other (OIHW, or C x 1 x 1 x KH x KW for a depthwise
// convolution). A channel's scale is its largest magnitude / limit (1 for a
// channel of zeros).
inline ChannelWeights quantise_weights(const float* w, int64_t channels, int64_t per_channel, int limit) {
  ChannelWeights q;
  q.values.resize(static_cast<size_t>(channels * per_channel));
  q.scales.resize(static_cast<size_t>(channels));
  const float lim = static_cast<float>(limit);
  for (int64_t c = 0; c < channels; ++c) {
    const float* p = w + c * per_channel;
    float largest = 0;
    for (int64_t i = 0; i < per_channel; ++i) largest = std::max(largest, std::fabs(p[i]));
    q.scales[static_cast<size_t>(c)] = largest > 0 ? largest / lim : 1.0f;
    // Multiplied by limit / largest rather than divided by the rounded
    // scale, so that a value halfway between two steps stays halfway.
    const float inverse = largest > 0 ? lim / largest : 1.0f;
    for (int64_t i = 0; i < per_channel; ++i)
      q.values[static_cast<size_t>(c * per_channel + i)] =
          static_cast<int8_t>(std::clamp(std::nearbyint(p[i] * inverse), -lim, lim));
  }
  return q;
}

// The scale of a non-negative activation whose calibrated largest value is
// `range`: the range over the 255 steps of a uint8 (1 for a range of 0).
inline float activation_scale(float range) { return range > 0 ? range / 255.0f : 1.0f; }

inline uint8_t quantise_activation(float v, float scale) {
  return static_cast<uint8_t>(std::clamp(std::nearbyint(v / scale), 0.0f, 255.0f));
}

// The factor taking a channel's 32-bit sum of u8 inputs (scale src) times
// s8 weights (scale w) to real values.
inline float sum_multiplier(float src, float w) { return src * w; }

// A bias in the unit of those sums: oneDNN adds the bias to the sum before
// the multiplier.
inline float bias_in_sum_units(float bias, float src, float w) { return bias / (src * w); }

}  // namespace camplatform::infer::int8
