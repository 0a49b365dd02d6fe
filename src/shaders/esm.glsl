// Exponential shadow maps. The blur filters the moments exp(c * depth) but
// stores them in log space: L = ln(sum of w * exp(c * depth)) / c, a depth-like
// value in [0, 1] that keeps the full precision of the 16-bit UNORM layers
// (exp(c * depth) itself would not fit them). With c = 80 the moments stay in
// [1, e^80], well inside single-precision range, so no rescaling is needed.
// A receiver at cascade depth z is lit by exp(c * (L - z)), clamped to 1.
#ifndef QM_ESM_GLSL
#define QM_ESM_GLSL

const float ESM_EXPONENT = 80.0;

// Separable 9-tap Gaussian (sigma 2 texels), applied once per direction.
const int ESM_BLUR_RADIUS = 4;
const float ESM_BLUR_WEIGHTS[ESM_BLUR_RADIUS + 1] =
    float[](0.20416369, 0.18017382, 0.12383154, 0.06628225, 0.02763055);

// Cascade size in texels (each cascade is one 2048 x 2048 half of the atlas
// and one layer of the ESM images).
const int CASCADE_SIZE = 2048;

float esm_moment(float depth) { return exp(ESM_EXPONENT * depth); }
float esm_log_depth(float moment_sum) { return log(moment_sum) / ESM_EXPONENT; }

#endif  // QM_ESM_GLSL
