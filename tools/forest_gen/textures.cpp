/*
 * Paints a colour map and a matching normal map for each forest surface. A generator fills a float
 * Canvas, then colour_image and normal_map read the finished canvas into 8-bit images. Bark,
 * ground and rock compute each pixel from tiling noise, while foliage starts from an empty canvas
 * and lays leaves and strokes over each other. Seeds are fixed, and random numbers are drawn in
 * painting order, so adding, removing or moving one draw changes every shape painted after it, and
 * moving a paint call changes what covers what.
 */
#include "forest_gen/textures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "forest_gen/forest_math.h"

namespace forest {

namespace {

// Channels run from 0 to 1 but are not clamped while painting; to_byte clamps them at the end.
struct Rgb {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
};
// Gives a at t = 0 and b at t = 1. t is not clamped here, so callers keep it within that range.
Rgb mix(Rgb a, Rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }
Rgb scale(Rgb a, float s) { return {a.r * s, a.g * s, a.b * s}; }

// Clamps before rounding, so an overshoot saturates instead of wrapping round: 0.5 becomes 128 and
// 1.2 becomes 255.
uint8_t to_byte(float v) { return static_cast<uint8_t>(std::lround(clamp01(v) * 255.0f)); }

// A float canvas: colour, height and coverage per pixel.
struct Canvas {
  uint32_t width;
  uint32_t height;
  std::vector<Rgb> colour;
  // Height in the same units as a pixel's width when normal_map runs at strength 1: a rise of 1
  // per pixel is then a 45 degree slope.
  std::vector<float> bump;
  std::vector<float> alpha;
  // Heights start at 0. Solid surfaces pass an alpha of 1, foliage passes 0 and lets the painted
  // shapes raise it.
  Canvas(uint32_t w, uint32_t h, Rgb fill, float a)
      : width(w), height(h), colour(size_t{w} * h, fill), bump(size_t{w} * h, 0.0f), alpha(size_t{w} * h, a) {}
  // Wraps coordinates outside the canvas to the opposite side. The second addition and remainder
  // are for negative input, since % keeps the sign: with a width of 512, x = -1 gives (-1 + 512) %
  // 512 = 511, and x = 512 gives 0.
  size_t index(int x, int y) const {
    const auto wx = static_cast<uint32_t>((x % static_cast<int>(width) + static_cast<int>(width)) % static_cast<int>(width));
    const auto wy =
        static_cast<uint32_t>((y % static_cast<int>(height) + static_cast<int>(height)) % static_cast<int>(height));
    return size_t{wy} * width + wx;
  }
};

// Value noise that repeats every `period` lattice cells in x and y.
float tile_noise(float x, float y, int period_x, int period_y, uint32_t seed) {
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const int xi = static_cast<int>(fx);
  const int yi = static_cast<int>(fy);
  // Quintic fade with zero slope at 0 and 1, so neighbouring cells join without a crease that the
  // normal map would show.
  const auto fade = [](float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); };
  const float tx = fade(x - fx);
  const float ty = fade(y - fy);
  // Lattice corners are hashed after wrapping into the period, which is what makes the noise
  // repeat: with a period of 4, corner 4 reads corner 0 and corner -1 reads corner 3. Periods must
  // be positive.
  const auto h = [&](int i, int j) {
    return hash01(((i % period_x) + period_x) % period_x, ((j % period_y) + period_y) % period_y, seed);
  };
  const float a = h(xi, yi);
  const float b = h(xi + 1, yi);
  const float c = h(xi, yi + 1);
  const float d = h(xi + 1, yi + 1);
  // Blends the two upper corners and the two lower ones along x, then the two results along y.
  return (a + (b - a) * tx) * (1.0f - ty) + (c + (d - c) * tx) * ty;
}

// Fractal noise in [0, 1) over the unit square (u, v), tiling; the first
// octave has px x py cells.
float fbm(float u, float v, int px, int py, int octaves, uint32_t seed) {
  float sum = 0.0f;
  float amplitude = 0.5f;
  float norm = 0.0f;
  for (int o = 0; o < octaves; ++o) {
    // The coordinate scale and the period are the same number and double together, so each octave
    // fits a whole number of cells into the unit square and the sum still tiles. Each octave also
    // takes the next seed, so it does not repeat the pattern of the one before.
    sum += amplitude * tile_noise(u * static_cast<float>(px), v * static_cast<float>(py), px, py, seed + static_cast<uint32_t>(o));
    norm += amplitude;
    amplitude *= 0.5f;
    px *= 2;
    py *= 2;
  }
  // Dividing by the summed amplitudes keeps the range the same for any octave count: three octaves
  // add up to 0.5 + 0.25 + 0.125 = 0.875. At least one octave is needed, or this is 0 / 0.
  return sum / norm;
}

// Normal map from the canvas heights; `strength` scales the slopes (height
// units per pixel). Tiling canvases wrap at the borders.
Image normal_map(const Canvas& c, float strength) {
  Image out(c.width, c.height, 3);
  for (uint32_t y = 0; y < c.height; ++y) {
    for (uint32_t x = 0; x < c.width; ++x) {
      const int xi = static_cast<int>(x);
      const int yi = static_cast<int>(y);
      // Central differences: half the height change across two pixels is the slope per pixel.
      // index() wraps the neighbours, so a tiling canvas has no seam in its normals.
      const float dx = 0.5f * (c.bump[c.index(xi + 1, yi)] - c.bump[c.index(xi - 1, yi)]);
      const float dy = 0.5f * (c.bump[c.index(xi, yi + 1)] - c.bump[c.index(xi, yi - 1)]);
      // Rows grow downward, the map's y axis points up the picture.
      const Vec3 n = normalize({-dx * strength, dy * strength, 1.0f});
      uint8_t* p = out.at(x, y);
      // Maps -1..1 to 0..1 for storage. A flat spot has the normal (0, 0, 1) and is stored as 128,
      // 128, 255.
      p[0] = to_byte(n.x * 0.5f + 0.5f);
      p[1] = to_byte(n.y * 0.5f + 0.5f);
      p[2] = to_byte(n.z * 0.5f + 0.5f);
    }
  }
  return out;
}

// The canvas as a colour image. With alpha, uncovered pixels take the mean
// colour of the covered ones so filtering does not bleed dark edges in.
Image colour_image(const Canvas& c, bool with_alpha) {
  Image out(c.width, c.height, with_alpha ? 4 : 3);
  Rgb mean;
  float covered = 0.0f;
  for (size_t i = 0; i < c.colour.size(); ++i) {
    // Only pixels more than half covered count towards the mean, which keeps the untouched black
    // background and faint edges out of it. If none qualify, the mean stays black.
    if (c.alpha[i] > 0.5f) {
      mean = {mean.r + c.colour[i].r, mean.g + c.colour[i].g, mean.b + c.colour[i].b};
      covered += 1.0f;
    }
  }
  if (covered > 0.0f) mean = scale(mean, 1.0f / covered);
  for (uint32_t y = 0; y < c.height; ++y) {
    for (uint32_t x = 0; x < c.width; ++x) {
      const size_t i = size_t{y} * c.width + x;
      const float a = c.alpha[i];
      // The painted colour takes over fully from an alpha of 0.5 upward; below that it fades to
      // the mean. At an alpha of 0.25 the pixel is half mean and half its own colour.
      const Rgb col = with_alpha ? mix(mean, c.colour[i], clamp01(a * 2.0f)) : c.colour[i];
      uint8_t* p = out.at(x, y);
      p[0] = to_byte(col.r);
      p[1] = to_byte(col.g);
      p[2] = to_byte(col.b);
      if (with_alpha) p[3] = to_byte(a);
    }
  }
  return out;
}

// Paints a leaf shape: base at (bx, by) pixels, pointing along `angle`
// (radians, 0 = up the picture), `len` long and `width` wide at its widest.
// `lobes` > 0 serrates the edge.
struct LeafStyle {
  Rgb colour;
  Rgb rib;
  // Number of bumps along the leaf's edge; 0 leaves the outline smooth.
  float lobes = 0.0f;
  float vein_depth = 0.25f;
  // Exponent on the outline's sine: smaller values give a fuller leaf with blunter ends, larger
  // ones a slimmer leaf.
  float roundness = 0.8f;
};
void paint_leaf(Canvas& c, float bx, float by, float angle, float len, float width, const LeafStyle& style) {
  // Unit axis of the leaf. Rows grow downward, so an angle of 0 gives (0, -1), up the picture, and
  // a positive angle leans right.
  const float ax = std::sin(angle);
  const float ay = -std::cos(angle);
  // Box round the base and the tip, padded by the full width so that it holds the leaf at any
  // angle. Pixels beyond the canvas are skipped, not wrapped.
  const int x0 = static_cast<int>(std::floor(std::min(bx, bx + ax * len) - width));
  const int x1 = static_cast<int>(std::ceil(std::max(bx, bx + ax * len) + width));
  const int y0 = static_cast<int>(std::floor(std::min(by, by + ay * len) - width));
  const int y1 = static_cast<int>(std::ceil(std::max(by, by + ay * len) + width));
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      if (x < 0 || y < 0 || x >= static_cast<int>(c.width) || y >= static_cast<int>(c.height)) continue;
      const float dx = static_cast<float>(x) + 0.5f - bx;
      const float dy = static_cast<float>(y) + 0.5f - by;
      const float s = (dx * ax + dy * ay) / len;      // 0 at the base, 1 at the tip
      const float t = (dx * -ay + dy * ax) / width;  // across, -0.5 .. 0.5 at the widest
      // Beyond the ends there is no leaf, and a negative s would make the fractional power below
      // NaN.
      if (s <= 0.0f || s >= 1.0f) continue;
      // Half width at s as a fraction of the full width. The 0.8 power moves the widest point
      // towards the base: the sine peaks where s^0.8 = 0.5, at about s = 0.42.
      float half = 0.5f * std::pow(std::sin(PI * std::pow(s, 0.8f)), style.roundness);
      if (style.lobes > 0.0f) half *= 0.75f + 0.25f * std::fabs(std::sin(s * style.lobes * PI));
      const float edge = half - std::fabs(t);
      if (edge <= 0.0f) continue;
      const size_t i = c.index(x, y);
      // |t| * width is the distance from the midline in pixels, so the rib fades out over 1.6
      // pixels whatever the leaf's size.
      const float rib = std::max(0.0f, 1.0f - std::fabs(t) * width / 1.6f);
      // Side veins: the sine peaks seven times along the midline, |t| slants the lines and mirrors
      // them across the rib, and the eighth power narrows each peak to a thin line.
      const float vein = std::pow(std::fabs(std::sin((s * 7.0f + std::fabs(t) * 5.0f) * PI)), 8.0f);
      Rgb col = mix(style.colour, style.rib, rib * 0.8f);
      col = scale(col, 0.82f + 0.18f * (1.0f - vein) + 0.1f * (s - 0.5f));
      // Darkens a rim of 1.5 pixels so that overlapping leaves stay distinct.
      col = scale(col, edge * width < 1.5f ? 0.8f : 1.0f);
      c.colour[i] = col;
      // Coverage ramps up over the outermost pixel. Taking the maximum keeps the soft edge of a
      // new leaf from cutting a hole into an opaque one beneath it.
      c.alpha[i] = std::max(c.alpha[i], clamp01(edge * width));
      // Height is replaced, not raised, so the leaf painted last also shows its own relief. The
      // first term is 3 * (half * half - t * t), a dome that reaches 0.75 where a smooth leaf is
      // widest; the rib adds up to 0.6, veins are cut in, and 1.0 lifts the leaf off the
      // background.
      c.bump[i] = 1.5f * (half * half - t * t) / 0.25f * 0.5f + rib * 0.6f - vein * style.vein_depth + 1.0f;
    }
  }
}

// A straight, tapering stroke from (x0, y0) to (x1, y1).
void paint_stroke(Canvas& c, float x0, float y0, float x1, float y1, float w0, float w1, Rgb colour, float bump) {
  const float lx = x1 - x0;
  const float ly = y1 - y0;
  const float len2 = lx * lx + ly * ly;
  const float w = std::max(w0, w1);
  for (int y = static_cast<int>(std::min(y0, y1) - w); y <= static_cast<int>(std::max(y0, y1) + w); ++y) {
    for (int x = static_cast<int>(std::min(x0, x1) - w); x <= static_cast<int>(std::max(x0, x1) + w); ++x) {
      if (x < 0 || y < 0 || x >= static_cast<int>(c.width) || y >= static_cast<int>(c.height)) continue;
      const float px = static_cast<float>(x) + 0.5f - x0;
      const float py = static_cast<float>(y) + 0.5f - y0;
      // Nearest point on the segment, 0 at the start and 1 at the end. The clamp gives the stroke
      // round ends. The two end points must differ, because their squared distance is the divisor.
      const float t = std::clamp((px * lx + py * ly) / len2, 0.0f, 1.0f);
      const float dx = px - lx * t;
      const float dy = py - ly * t;
      const float half = 0.5f * (w0 + (w1 - w0) * t);
      const float d = std::sqrt(dx * dx + dy * dy);
      if (d >= half) continue;
      const size_t i = c.index(x, y);
      c.colour[i] = scale(colour, 0.8f + 0.2f * (1.0f - d / half));
      c.alpha[i] = 1.0f;
      // Round cross-section: bump + 1 on the centre line, falling to 1 at the rim. The maximum
      // keeps higher relief already there, although the colour above is always replaced.
      c.bump[i] = std::max(c.bump[i], bump * std::sqrt(1.0f - (d / half) * (d / half)) + 1.0f);
    }
  }
}

// Samples at pixel centres: pixel 0 of 512 gives 0.5 / 512, and the last pixel ends just as far
// short of 1, so the spacing carries on evenly across the tile border.
float uv(uint32_t p, uint32_t size) { return (static_cast<float>(p) + 0.5f) / static_cast<float>(size); }

}  // namespace

TexturePair make_bark_texture() {
  const uint32_t n = 512;
  Canvas c(n, n, {}, 1.0f);
  const Rgb furrow{0.11f, 0.075f, 0.05f};
  const Rgb ridge{0.38f, 0.31f, 0.25f};
  const Rgb moss{0.2f, 0.27f, 0.09f};
  for (uint32_t y = 0; y < n; ++y) {
    for (uint32_t x = 0; x < n; ++x) {
      const float u = uv(x, n);
      const float v = uv(y, n);
      // Long vertical plates split by furrows, broken up along their length.
      const float warp = fbm(u, v, 4, 4, 3, 101u) - 0.5f;
      // 12 cells across but 3 down make features about four times as tall as wide. The warp shifts
      // them sideways, and as it tiles itself, the shifted noise still tiles.
      const float plates = fbm(u + 0.15f * warp, v, 12, 3, 4, 102u);
      // Folds the noise so that the middle value 0.5 becomes the crest, 1, and both extremes
      // become furrows, 0.
      const float ridged = 1.0f - std::fabs(2.0f * plates - 1.0f);
      const float fine = fbm(u, v, 32, 32, 3, 103u);
      const float h = std::pow(ridged, 1.6f) * 0.8f + fine * 0.2f;
      // Moss needs both a patch of its own noise and a raised plate, so the furrows stay bare.
      const float mossy = smoothstep(0.58f, 0.72f, fbm(u, v, 3, 3, 3, 104u)) * smoothstep(0.3f, 0.7f, ridged);
      const size_t i = size_t{y} * n + x;
      Rgb col = mix(furrow, ridge, smoothstep(0.1f, 0.85f, h));
      col = scale(col, 0.85f + 0.3f * fine);
      c.colour[i] = mix(col, moss, mossy * 0.8f);
      c.bump[i] = h * 6.0f;
    }
  }
  return {"bark", colour_image(c, false), normal_map(c, 1.0f)};
}

TexturePair make_birch_bark_texture() {
  const uint32_t n = 512;
  Canvas c(n, n, {}, 1.0f);
  const Rgb white{0.86f, 0.84f, 0.79f};
  const Rgb grey{0.62f, 0.6f, 0.57f};
  const Rgb dark{0.12f, 0.1f, 0.09f};
  for (uint32_t y = 0; y < n; ++y) {
    for (uint32_t x = 0; x < n; ++x) {
      const float u = uv(x, n);
      const float v = uv(y, n);
      const float base = fbm(u, v, 4, 8, 4, 201u);
      // Lenticels: short dark horizontal dashes.
      const float dashes = fbm(u, v, 6, 48, 2, 202u);
      const float lenticel = smoothstep(0.66f, 0.72f, dashes);
      // Larger dark scars.
      const float scar = smoothstep(0.7f, 0.76f, fbm(u, v, 3, 6, 3, 203u));
      const float peel = fbm(u, v, 16, 16, 2, 204u);
      const size_t i = size_t{y} * n + x;
      Rgb col = mix(grey, white, smoothstep(0.3f, 0.65f, base));
      col = scale(col, 0.92f + 0.12f * peel);
      col = mix(col, dark, std::max(lenticel, scar * 0.9f));
      c.colour[i] = col;
      // The dark marks are also sunk into the surface, so the colour and normal maps agree on
      // where they lie.
      c.bump[i] = 2.0f * base + peel - 2.5f * lenticel - 2.0f * scar;
    }
  }
  return {"birch_bark", colour_image(c, false), normal_map(c, 1.0f)};
}

TexturePair make_ground_texture() {
  const uint32_t n = 512;
  Canvas c(n, n, {}, 1.0f);
  const Rgb soil{0.16f, 0.11f, 0.07f};
  const Rgb humus{0.09f, 0.065f, 0.045f};
  const Rgb moss{0.17f, 0.26f, 0.07f};
  for (uint32_t y = 0; y < n; ++y) {
    for (uint32_t x = 0; x < n; ++x) {
      const float u = uv(x, n);
      const float v = uv(y, n);
      const float f = fbm(u, v, 8, 8, 5, 301u);
      // One mask drives both the moss colour and its extra height.
      const float m = smoothstep(0.55f, 0.7f, fbm(u, v, 3, 3, 4, 302u));
      const size_t i = size_t{y} * n + x;
      c.colour[i] = mix(mix(humus, soil, f), moss, m * 0.85f);
      c.bump[i] = f * 2.0f + m * 1.5f;
    }
  }
  // Leaf litter and twigs, wrapped so the texture tiles.
  Rng rng(0x6e0'0001ull);
  const std::array<Rgb, 4> litter{{{0.42f, 0.24f, 0.09f}, {0.33f, 0.2f, 0.1f}, {0.5f, 0.36f, 0.14f}, {0.25f, 0.15f, 0.08f}}};
  for (int k = 0; k < 1400; ++k) {
    const float cx = rng.uniform(0.0f, static_cast<float>(n));
    const float cy = rng.uniform(0.0f, static_cast<float>(n));
    const float angle = rng.uniform(0.0f, 2.0f * PI);
    const float len = rng.uniform(7.0f, 15.0f);
    const Rgb col = scale(litter[rng.below(4)], rng.uniform(0.75f, 1.1f));
    const float ax = std::sin(angle);
    const float ay = -std::cos(angle);
    const float w = len * 0.5f;
    // Loops over unclipped coordinates and lets index() wrap them, so a leaf crossing one border
    // continues at the opposite one. paint_leaf would cut it off there.
    for (int y = static_cast<int>(cy - len); y <= static_cast<int>(cy + len); ++y) {
      for (int x = static_cast<int>(cx - len); x <= static_cast<int>(cx + len); ++x) {
        const float dx = static_cast<float>(x) - cx;
        const float dy = static_cast<float>(y) - cy;
        // The random point is the leaf's middle, hence the 0.5: s runs from 0 to 1 over half a
        // length on either side.
        const float s = (dx * ax + dy * ay) / len + 0.5f;
        const float t = (dx * -ay + dy * ax) / w;
        if (s <= 0.0f || s >= 1.0f) continue;
        const float half = 0.5f * std::sin(PI * s);
        if (std::fabs(t) >= half) continue;
        const size_t i = c.index(x, y);
        const float rib = std::fabs(t) < 0.04f ? 0.8f : 1.0f;
        c.colour[i] = scale(col, rib);
        // Each later leaf lies slightly higher, up to about 0.7 for the last, in keeping with the
        // order in which they cover each other.
        c.bump[i] = 2.0f + 1.5f * (half - std::fabs(t)) + static_cast<float>(k) * 0.0005f;
      }
    }
  }
  for (int k = 0; k < 40; ++k) {
    // paint_stroke does not wrap. The 40 pixel margin exceeds the longest twig, 30, so no twig is
    // cut at a border.
    const float x0 = rng.uniform(40.0f, static_cast<float>(n) - 40.0f);
    const float y0 = rng.uniform(40.0f, static_cast<float>(n) - 40.0f);
    const float angle = rng.uniform(0.0f, 2.0f * PI);
    const float len = rng.uniform(14.0f, 30.0f);
    paint_stroke(c, x0, y0, x0 + std::cos(angle) * len, y0 + std::sin(angle) * len, 2.5f, 1.8f,
                 {0.24f, 0.17f, 0.11f}, 4.0f);
  }
  return {"ground", colour_image(c, false), normal_map(c, 0.9f)};
}

TexturePair make_rock_texture() {
  const uint32_t n = 512;
  Canvas c(n, n, {}, 1.0f);
  const Rgb dark{0.25f, 0.25f, 0.24f};
  const Rgb light{0.55f, 0.54f, 0.5f};
  const Rgb lichen{0.55f, 0.55f, 0.25f};
  const Rgb moss{0.16f, 0.27f, 0.07f};
  for (uint32_t y = 0; y < n; ++y) {
    for (uint32_t x = 0; x < n; ++x) {
      const float u = uv(x, n);
      const float v = uv(y, n);
      const float f = fbm(u, v, 6, 6, 6, 401u);
      const float crack_n = fbm(u, v, 5, 5, 3, 402u);
      // Cracks follow the line where the noise passes through 0.5: full strength on it, gone at a
      // difference of 0.035.
      const float crack = 1.0f - smoothstep(0.0f, 0.035f, std::fabs(crack_n - 0.5f));
      const float spots = smoothstep(0.68f, 0.72f, fbm(u, v, 24, 24, 2, 403u));
      const float mossy = smoothstep(0.6f, 0.75f, fbm(u, v, 2, 2, 3, 404u));
      const size_t i = size_t{y} * n + x;
      Rgb col = mix(dark, light, smoothstep(0.25f, 0.75f, f));
      col = mix(col, lichen, spots * 0.7f);
      col = mix(col, moss, mossy * 0.8f);
      // Cracks are darkened last so that they also run through lichen and moss.
      c.colour[i] = scale(col, 1.0f - 0.55f * crack);
      c.bump[i] = f * 8.0f - crack * 3.0f + spots * 0.5f;
    }
  }
  return {"rock", colour_image(c, false), normal_map(c, 0.8f)};
}

TexturePair make_leaf_texture() {
  const uint32_t w = 1024;
  const uint32_t h = 512;
  Canvas c(w, h, {}, 0.0f);
  Rng rng(0x1ea'f001ull);
  // Left half: a twig with a bunch of broad leaves.
  const Rgb twig{0.26f, 0.19f, 0.12f};
  paint_stroke(c, 256.0f, 511.0f, 250.0f, 140.0f, 10.0f, 4.0f, twig, 4.0f);
  for (int k = 0; k < 11; ++k) {
    // t climbs the twig from 0 to 1. Leaves alternate sides, and their angle closes from 1.05 to
    // 0.25 radians while they get up to a quarter shorter.
    const float t = static_cast<float>(k) / 10.0f;
    const float by = 470.0f - 320.0f * t;
    const float bx = 256.0f - 6.0f * t;
    const float side = k % 2 == 0 ? 1.0f : -1.0f;
    const float angle = side * (1.05f - 0.8f * t) + rng.uniform(-0.15f, 0.15f);
    const float len = rng.uniform(150.0f, 200.0f) * (1.0f - 0.25f * t);
    const Rgb green{rng.uniform(0.14f, 0.24f), rng.uniform(0.3f, 0.42f), rng.uniform(0.05f, 0.1f)};
    paint_stroke(c, bx, by, bx + std::sin(angle) * 22.0f, by - std::cos(angle) * 22.0f, 4.0f, 3.0f, twig, 2.0f);
    // The leaf starts 20 pixels out on a stalk of 22, so the two overlap without a gap.
    paint_leaf(c, bx + std::sin(angle) * 20.0f, by - std::cos(angle) * 20.0f, angle, len, len * 0.48f,
               {green, mix(green, {0.6f, 0.65f, 0.3f}, 0.5f), 0.0f, 0.25f, 0.8f});
  }
  paint_leaf(c, 250.0f, 150.0f, 0.05f, 140.0f, 70.0f, {{0.2f, 0.4f, 0.08f}, {0.45f, 0.55f, 0.2f}, 0.0f, 0.25f, 0.8f});
  // Right half: a conifer spray, needles along a stem and its side shoots.
  const Rgb stem{0.3f, 0.22f, 0.13f};
  // Draws a pair of needles about every 5 pixels from (x0, y0) to (x1, y1), shrinking to 40
  // percent towards the tip. The ends must differ, as the length is a divisor.
  const auto needles = [&](float x0, float y0, float x1, float y1, float len) {
    const float lx = x1 - x0;
    const float ly = y1 - y0;
    const float l = std::sqrt(lx * lx + ly * ly);
    const float steps = l / 5.0f;
    for (float s = 0.0f; s < steps; s += 1.0f) {
      const float t = s / steps;
      const float px = x0 + lx * t;
      const float py = y0 + ly * t;
      const float taper = 1.0f - 0.6f * t;
      for (float side : {-1.0f, 1.0f}) {
        // The sideways unit vector plus half the stem's direction, so needles lean towards the
        // tip: on a stem going straight up, the right one points along (1, -0.5).
        const float nx = (-ly / l * side + lx / l * 0.5f);
        const float ny = (lx / l * side + ly / l * 0.5f);
        const Rgb col{rng.uniform(0.08f, 0.14f), rng.uniform(0.22f, 0.3f), rng.uniform(0.08f, 0.12f)};
        paint_stroke(c, px, py, px + nx * len * taper, py + ny * len * taper, 3.5f, 1.5f, col, 2.0f);
      }
    }
    // Drawn after the needles so that the stem covers their roots.
    paint_stroke(c, x0, y0, x1, y1, 5.0f, 2.0f, stem, 3.0f);
  };
  needles(768.0f, 505.0f, 768.0f, 20.0f, 30.0f);
  // Side shoots alternate and shorten with height. Their reach of at most 190 * 0.85 = 161.5
  // pixels from x = 768 keeps them inside the right half.
  for (int k = 0; k < 9; ++k) {
    const float t = static_cast<float>(k) / 9.0f;
    const float y0 = 440.0f - 380.0f * t;
    const float side = k % 2 == 0 ? 1.0f : -1.0f;
    const float len = 190.0f * (1.0f - 0.7f * t);
    needles(768.0f, y0, 768.0f + side * len * 0.85f, y0 - len * 0.5f, 22.0f);
  }
  return {"leaves", colour_image(c, true), normal_map(c, 0.6f)};
}

// Variant 0 is the light fern; any other number takes the dark colours, shape and name, while the
// seed still follows the number.
TexturePair make_fern_texture(int variant) {
  const uint32_t w = 256;
  const uint32_t h = 512;
  Canvas c(w, h, {}, 0.0f);
  Rng rng(0xfe2'0100ull + static_cast<uint64_t>(variant));
  const Rgb green = variant == 0 ? Rgb{0.2f, 0.42f, 0.08f} : Rgb{0.1f, 0.3f, 0.12f};
  const Rgb rib = variant == 0 ? Rgb{0.45f, 0.55f, 0.2f} : Rgb{0.3f, 0.45f, 0.25f};
  const int pinnae = variant == 0 ? 26 : 18;
  for (int k = 0; k < pinnae; ++k) {
    // The half step keeps t below 1, where the sine in reach would drop to zero and leave
    // paint_leaf a length of 0 to divide by.
    const float t = (static_cast<float>(k) + 0.5f) / static_cast<float>(pinnae);  // 0 base .. 1 tip
    const float y = 500.0f - 490.0f * t;
    const float side = k % 2 == 0 ? 1.0f : -1.0f;
    // Starting the sine at 0.12 gives the lowest leaflets about half the full reach instead of
    // none. The longest are about 100 pixels, which fits the 128 on either side of the stem.
    const float reach = 118.0f * std::pow(std::sin(PI * (0.12f + 0.88f * t)), 0.7f) * (1.0f - 0.35f * t);
    const float angle = side * (variant == 0 ? 1.2f : 1.05f);
    const float width = variant == 0 ? reach * 0.3f : reach * 0.45f;
    const Rgb col = scale(green, rng.uniform(0.85f, 1.1f));
    paint_leaf(c, 128.0f, y, angle, reach, width,
               {col, rib, variant == 0 ? 9.0f : 4.0f, 0.15f, variant == 0 ? 0.6f : 0.9f});
  }
  paint_stroke(c, 128.0f, 511.0f, 128.0f, 6.0f, 7.0f, 2.0f, scale(rib, 0.7f), 3.0f);
  return {variant == 0 ? "fern" : "fern_dark", colour_image(c, true), normal_map(c, 0.7f)};
}

TexturePair make_grass_texture(int variant) {
  const uint32_t n = 512;
  Canvas c(n, n, {}, 0.0f);
  Rng rng(0x62a'0100ull + static_cast<uint64_t>(variant));
  const int blades = variant == 0 ? 80 : 55;
  for (int k = 0; k < blades; ++k) {
    const float x0 = rng.uniform(20.0f, static_cast<float>(n) - 20.0f);
    const float height = rng.uniform(0.45f, 0.97f) * static_cast<float>(n);
    const float bend = rng.uniform(-0.35f, 0.35f) * height;
    const float base_w = rng.uniform(6.0f, 11.0f);
    const Rgb base = variant == 0 ? Rgb{rng.uniform(0.12f, 0.2f), rng.uniform(0.3f, 0.45f), rng.uniform(0.05f, 0.1f)}
                                  : Rgb{rng.uniform(0.35f, 0.5f), rng.uniform(0.35f, 0.45f), rng.uniform(0.12f, 0.18f)};
    const Rgb tip = variant == 0 ? Rgb{0.45f, 0.55f, 0.2f} : Rgb{0.65f, 0.58f, 0.3f};
    // The blade's curve is made of straight strokes, each starting where the one before ended, at
    // the same width. The sideways shift grows with the square of the height: halfway up, a
    // quarter of the bend.
    const int pieces = 8;
    for (int p = 0; p < pieces; ++p) {
      const float t0 = static_cast<float>(p) / pieces;
      const float t1 = static_cast<float>(p + 1) / pieces;
      const float ya = static_cast<float>(n) - 1.0f - height * t0;
      const float yb = static_cast<float>(n) - 1.0f - height * t1;
      paint_stroke(c, x0 + bend * t0 * t0, ya, x0 + bend * t1 * t1, yb, base_w * (1.0f - 0.9f * t0),
                   base_w * (1.0f - 0.9f * t1), mix(base, tip, t0 * t0), 2.0f);
    }
    if (variant == 1 && k % 3 == 0) {
      // Seed heads on the dry grass.
      const float hx = x0 + bend;
      const float hy = static_cast<float>(n) - 1.0f - height;
      // The head starts 40 pixels below the blade's tip and is 60 long, so it overlaps the blade
      // and rises about 20 above it, tilted with the bend.
      paint_leaf(c, hx, hy + 40.0f, bend / height * 0.6f, 60.0f, 14.0f,
                 {{0.6f, 0.5f, 0.28f}, {0.7f, 0.62f, 0.35f}, 7.0f, 0.3f, 0.5f});
    }
  }
  return {variant == 0 ? "grass" : "grass_dry", colour_image(c, true), normal_map(c, 0.6f)};
}

}  // namespace forest
