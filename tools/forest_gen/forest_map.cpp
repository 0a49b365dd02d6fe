/*
 * Paints a forest layout as a square top-down image. A local canvas class converts world units to
 * pixels and offers discs, lines and digits, which all end in one clipped blend. The drawing
 * function first writes the terrain shade into each pixel, then lays objects over it from the
 * ground up, followed by the camera path, its segment labels and the lights. Later shapes cover
 * earlier ones, so the order of the loops decides what stays visible.
 */
#include "forest_gen/forest_map.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "camera/camera_path_table.h"

namespace forest {

namespace {

constexpr uint32_t SIZE = 1024;
constexpr float HALF = TERRAIN_HALF_SIZE;

struct Colour {
  uint8_t r, g, b;
};

// World x and y in [-HALF, HALF] map to [0, SIZE], 25.6 pixels per unit. Image rows run downward,
// so py flips y: world y = 20 lands on row 0. World z is ignored.
class Map {
 public:
  Image image{SIZE, SIZE, 3};

  float px(float x) const { return (x + HALF) / (2.0f * HALF) * SIZE; }
  float py(float y) const { return (HALF - y) / (2.0f * HALF) * SIZE; }
  float pixels(float units) const { return units / (2.0f * HALF) * SIZE; }

  // Callers may pass coordinates outside the image, because they are dropped here. Weight a must
  // stay in [0, 1] for the result to fit a byte: 100 blended toward 200 at 0.55 gives 155.
  void blend(int x, int y, Colour c, float a) {
    if (x < 0 || y < 0 || x >= static_cast<int>(SIZE) || y >= static_cast<int>(SIZE)) return;
    uint8_t* p = image.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    p[0] = static_cast<uint8_t>(std::lround(p[0] + (c.r - p[0]) * a));
    p[1] = static_cast<uint8_t>(std::lround(p[1] + (c.g - p[1]) * a));
    p[2] = static_cast<uint8_t>(std::lround(p[2] + (c.b - p[2]) * a));
  }

  // A filled disc in world units.
  void disc(Vec3 centre, float radius, Colour c, float a = 1.0f) { disc_px(px(centre.x), py(centre.y), pixels(radius), c, a); }

  void disc_px(float cx, float cy, float r, Colour c, float a) {
    // A radius under one pixel could miss every pixel centre and leave small objects invisible.
    r = std::max(r, 1.0f);
    for (int y = static_cast<int>(cy - r); y <= static_cast<int>(cy + r); ++y) {
      for (int x = static_cast<int>(cx - r); x <= static_cast<int>(cx + r); ++x) {
        const float dx = static_cast<float>(x) + 0.5f - cx;
        const float dy = static_cast<float>(y) + 0.5f - cy;
        if (dx * dx + dy * dy <= r * r) blend(x, y, c, a);
      }
    }
  }

  // Stamps discs half a pixel apart, which gives round ends reaching half the width past a and b.
  // Full opacity keeps the overlapping stamps from building up.
  void line(Vec3 a, Vec3 b, float width_px, Colour c) {
    const float ax = px(a.x), ay = py(a.y), bx = px(b.x), by = py(b.y);
    // The minimum of 1 avoids dividing by zero when both ends coincide.
    const float len = std::max(1.0f, std::hypot(bx - ax, by - ay));
    for (float t = 0.0f; t <= len; t += 0.5f) {
      disc_px(ax + (bx - ax) * t / len, ay + (by - ay) * t / len, 0.5f * width_px, c, 1.0f);
    }
  }

  // Digits in a 3 x 5 pixel font, magnified.
  void number(float x, float y, int value, Colour c) {
    // Each glyph holds 15 bits row by row, with bit 14 as the top left pixel. The value must not
    // be negative, since a minus sign has no entry.
    static constexpr std::array<uint16_t, 10> glyphs{0x7b6f, 0x2492, 0x73e7, 0x73cf, 0x5bc9,
                                                     0x79cf, 0x79ef, 0x7249, 0x7bef, 0x7bcf};
    const std::string text = std::to_string(value);
    const int scale = 3;
    for (size_t k = 0; k < text.size(); ++k) {
      const uint16_t g = glyphs[static_cast<size_t>(text[k] - '0')];
      for (int row = 0; row < 5; ++row) {
        for (int col = 0; col < 3; ++col) {
          if (((g >> (14 - (row * 3 + col))) & 1u) == 0) continue;
          for (int sy = 0; sy < scale; ++sy) {
            for (int sx = 0; sx < scale; ++sx) {
              // Digits advance by 4 * scale = 12 pixels: three columns plus one blank.
              blend(static_cast<int>(x) + static_cast<int>(k) * 4 * scale + col * scale + sx,
                    static_cast<int>(y) + row * scale + sy, c, 1.0f);
            }
          }
        }
      }
    }
  }
};

// The view direction at the start of a segment (world-space -z of the view).
Vec3 view_forward(const std::array<float, 4>& q) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  return {-2.0f * (x * z - y * w), -2.0f * (y * z + x * w), -(1.0f - 2.0f * (x * x + y * y))};
}

}  // namespace

Image draw_forest_map(const ForestLayout& layout) {
  Map map;
  for (uint32_t y = 0; y < SIZE; ++y) {
    for (uint32_t x = 0; x < SIZE; ++x) {
      // Inverts px and py at the pixel's centre.
      const float wx = (static_cast<float>(x) + 0.5f) / SIZE * 2.0f * HALF - HALF;
      const float wy = HALF - (static_cast<float>(y) + 0.5f) / SIZE * 2.0f * HALF;
      const float h = terrain_height(wx, wy);
      // Height 0 gives 95; the shade saturates at 255 from height 4 upward.
      const auto shade = static_cast<uint8_t>(std::clamp(95.0f + 40.0f * h, 0.0f, 255.0f));
      uint8_t* p = map.image.at(x, y);
      p[0] = shade;
      p[1] = static_cast<uint8_t>(shade * 0.85f);
      p[2] = static_cast<uint8_t>(shade * 0.6f);
    }
  }
  // The 30 x 30 unit core of the forest.
  for (float t = -15.0f; t < 15.0f; t += 0.05f) {
    for (const auto& [a, b] : {std::pair{Vec3{t, -15.0f, 0.0f}, Vec3{t, 15.0f, 0.0f}},
                               std::pair{Vec3{-15.0f, t, 0.0f}, Vec3{15.0f, t, 0.0f}}}) {
      map.blend(static_cast<int>(map.px(a.x)), static_cast<int>(map.py(a.y)), {60, 50, 40}, 1.0f);
      map.blend(static_cast<int>(map.px(b.x)), static_cast<int>(map.py(b.y)), {60, 50, 40}, 1.0f);
    }
  }
  for (const PlantInstance& g : layout.grass) {
    map.disc(g.placement.position, GRASS_RADIUS[static_cast<size_t>(g.variant)] * g.placement.scale,
             g.variant == 0 ? Colour{120, 170, 60} : Colour{175, 165, 90}, 0.8f);
  }
  for (const PlantInstance& f : layout.ferns) {
    map.disc(f.placement.position, FERN_RADIUS[static_cast<size_t>(f.variant)] * f.placement.scale,
             f.variant == 0 ? Colour{60, 140, 40} : Colour{30, 100, 60}, 0.9f);
  }
  for (const Placement& l : layout.logs) {
    map.line(place_point(l, {-0.5f * LOG_LENGTH, 0.0f, 0.0f}), place_point(l, {0.5f * LOG_LENGTH, 0.0f, 0.0f}),
             map.pixels(2.0f * LOG_RADIUS * l.scale), {110, 70, 35});
  }
  for (const RockInstance& r : layout.rocks) {
    map.disc(r.placement.position, ROCK_MAX_RADIUS * r.placement.scale, {140, 140, 135});
    map.disc(r.placement.position, 0.6f * r.placement.scale, {170, 170, 165});
  }
  const std::array<Colour, SPECIES_COUNT> crown{{{25, 80, 25}, {15, 60, 40}, {90, 140, 50}}};
  // Translucent crowns let the plants, logs and rocks below show through.
  for (const TreeInstance& t : layout.trees) {
    const TreeModel& model = tree_model(t.species);
    map.disc(t.placement.position, model.crown_radius * t.placement.scale, crown[static_cast<size_t>(t.species)], 0.55f);
  }
  // A separate loop keeps neighbouring crowns from covering trunks.
  for (const TreeInstance& t : layout.trees) {
    const TreeModel& model = tree_model(t.species);
    map.disc(t.placement.position, model.wood[0].ra * t.placement.scale,
             t.species == Species::birch ? Colour{230, 230, 220} : Colour{80, 50, 25});
  }
  // The camera path, red, brighter where it is high above the ground.
  const std::vector<Vec3> path = sample_camera_path(0.02f);
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (length(path[i + 1] - path[i]) > 1.0f) continue;  // the cuts
    // World z of 5 gives 100; from 10 upward it stays at 200.
    const auto lift = static_cast<uint8_t>(std::clamp(path[i].z * 20.0f, 0.0f, 200.0f));
    map.line(path[i], path[i + 1], 3.0f, {230, lift, lift});
  }
  // Far outside the map, so the first segment never counts as a repeat.
  Vec3 previous_start{1e9f, 0.0f, 0.0f};
  float label_offset = 0.0f;
  for (size_t s = 0; s < qm::BUILT_IN_CAMERA_PATH.size(); ++s) {
    const auto& seg = qm::BUILT_IN_CAMERA_PATH[s];
    const Vec3 start{seg.p0[0], seg.p0[1], seg.p0[2]};
    // Segments that start at the same spot (turns on the spot) stack their labels.
    label_offset = length(start - previous_start) < 0.05f ? label_offset + 18.0f : 0.0f;
    previous_start = start;
    const Vec3 f = view_forward(seg.start_rotation);
    // Only the horizontal part is drawn, so a steep view gives a short mark.
    map.line(start, start + Vec3{f.x, f.y, 0.0f} * 1.2f, 2.0f, {60, 220, 230});
    map.disc(start, 0.12f, {255, 255, 255});
    map.number(map.px(start.x) + 6.0f, map.py(start.y) - 18.0f + label_offset, static_cast<int>(s), {255, 255, 255});
  }
  for (const Vec3& light : LIGHT_POSITIONS) {
    // The larger black disc leaves a dark rim around the yellow one.
    map.disc(light, 0.3f, {0, 0, 0});
    map.disc(light, 0.22f, {255, 225, 60});
  }
  return map.image;
}

}  // namespace forest
