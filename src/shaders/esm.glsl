// Exponential shadow maps. The blur filters the moments exp(c * depth) but
// stores them in log space: L = ln(sum of w * exp(c * depth)) / c, a depth-like
// value in [0, 1] that keeps the full precision of the 16-bit UNORM layers
// (exp(c * depth) itself would not fit them). With c = 80 the moments stay in
// [1, e^80], well inside single-precision range, so no rescaling is needed.
// A receiver at cascade depth z is lit by exp(c * (L - z)), clamped to 1.
#ifndef QM_ESM_GLSL
#define QM_ESM_GLSL

// The blur loops are unrolled, so the values stay in registers (their
// indices are constants) instead of an array indexed per invocation.
#extension GL_EXT_control_flow_attributes : require

const float ESM_EXPONENT = 80.0;

// Separable 9-tap Gaussian (sigma 2 texels), applied once per direction.
const int ESM_BLUR_RADIUS = 4;
const float ESM_BLUR_WEIGHTS[ESM_BLUR_RADIUS + 1] =
    float[](0.20416369, 0.18017382, 0.12383154, 0.06628225, 0.02763055);

float esm_moment(float depth) { return exp(ESM_EXPONENT * depth); }
float esm_log_depth(float moment_sum) { return log(moment_sum) / ESM_EXPONENT; }

// Both blur passes: an invocation blurs the ESM_SEGMENT texels of its line
// (constants.h) ESM_RUN consecutive texels at a time, from the
// ESM_RUN + 2 * ESM_BLUR_RADIUS values around them, held in registers.
const int ESM_RUN = 8;
const int ESM_TAPS = ESM_RUN + 2 * ESM_BLUR_RADIUS;

// Where the values are smooth, ln(sum w exp(c d)) / c is their weighted mean
// plus c / 2 times their weighted variance, to well within a step of the
// 16-bit layers: for 9-tap windows of range at most 0.016 whose second
// differences stay within 1e-4 (sloped ground, flat empty areas) the error
// is below 1e-5, and below 7e-6 for any values within a range of 0.004. Only
// the other runs (depth edges) pay for the exponentials and logarithms.
const float ESM_SMOOTH_RANGE = 0.016;
const float ESM_SMOOTH_CURVATURE = 1e-4;
const float ESM_ANY_RANGE = 0.004;

void esm_blur_run(float d[ESM_TAPS], out float blurred[ESM_RUN]) {
  float lo = d[0];
  float hi = d[0];
  float curvature = 0.0;
  [[unroll]] for (int i = 1; i < ESM_TAPS; ++i) {
    lo = min(lo, d[i]);
    hi = max(hi, d[i]);
    if (i + 1 < ESM_TAPS) curvature = max(curvature, abs(d[i - 1] - 2.0 * d[i] + d[i + 1]));
  }
  const int r = ESM_BLUR_RADIUS;
  if (hi - lo <= ESM_ANY_RANGE || (hi - lo <= ESM_SMOOTH_RANGE && curvature <= ESM_SMOOTH_CURVATURE)) {
    [[unroll]] for (int k = 0; k < ESM_RUN; ++k) {
      // Offsets from the centre value keep the variance exact in floats.
      float centre = d[k + r];
      float mean = 0.0;
      float square = 0.0;
      [[unroll]] for (int j = 1; j <= r; ++j) {
        float a = d[k + r - j] - centre;
        float b = d[k + r + j] - centre;
        mean += ESM_BLUR_WEIGHTS[j] * (a + b);
        square += ESM_BLUR_WEIGHTS[j] * (a * a + b * b);
      }
      blurred[k] = centre + mean + 0.5 * ESM_EXPONENT * (square - mean * mean);
    }
  } else {
    // Moments relative to the largest value: all in (0, 1].
    float e[ESM_TAPS];
    [[unroll]] for (int i = 0; i < ESM_TAPS; ++i) e[i] = exp(ESM_EXPONENT * (d[i] - hi));
    [[unroll]] for (int k = 0; k < ESM_RUN; ++k) {
      float sum = ESM_BLUR_WEIGHTS[0] * e[k + r];
      [[unroll]] for (int j = 1; j <= r; ++j) sum += ESM_BLUR_WEIGHTS[j] * (e[k + r - j] + e[k + r + j]);
      blurred[k] = hi + log(sum) / ESM_EXPONENT;
    }
  }
}

#endif  // QM_ESM_GLSL
