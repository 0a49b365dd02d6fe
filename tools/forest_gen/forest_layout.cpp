/*
 * Builds a forest around the built-in camera path: a ground mesh, three tree models, rock shapes
 * and the placement of everything on the ground. The path is sampled into points, and a placer
 * tests random candidates against those points and against what already stands, so the order of
 * the placement passes shapes the result. Trees, rocks and logs go down before ferns and grass,
 * which keep clear of them. The random generators start from fixed seeds, and the tree models and
 * the layout are built once on first use and then shared by reference. The finished layout can
 * also be turned into simple obstacles with a start, an end and a radius.
 */
#include "forest_gen/forest_layout.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "camera/camera_path_table.h"

namespace forest {

// ============================================================== camera path

float camera_path_duration() {
  float total = 0.0f;
  for (const auto& s : qm::BUILT_IN_CAMERA_PATH) total += s.duration;
  return total;
}

// Takes each segment's duration off the time until the rest falls inside a segment. With segments
// of 4 and 6 seconds, time 5 leaves 1 and gives the second segment at 1/6. Times past the end stay
// at the end of the last segment.
Vec3 camera_path_position(float time) {
  for (const auto& s : qm::BUILT_IN_CAMERA_PATH) {
    if (time <= s.duration) return qm::path_position(s, time / s.duration);
    time -= s.duration;
  }
  return qm::path_position(qm::BUILT_IN_CAMERA_PATH.back(), 1.0f);
}

// The step must be positive. The count is rounded down, so a last stretch shorter than a step is
// not sampled: 10.12 seconds at 0.05 gives 202 steps and 203 points. Multiplying i by the step
// avoids the error that repeated adding would build up.
std::vector<Vec3> sample_camera_path(float step) {
  std::vector<Vec3> samples;
  const float total = camera_path_duration();
  const auto count = static_cast<int>(total / step);
  samples.reserve(static_cast<size_t>(count) + 1);
  for (int i = 0; i <= count; ++i) samples.push_back(camera_path_position(static_cast<float>(i) * step));
  return samples;
}

// ============================================================== terrain

namespace {

// Blends pseudo-random values from the four surrounding lattice corners, so the result lies
// between the smallest and the largest of them. The smoothed weights level out at the lattice
// lines, which hides creases there.
float value_noise(float x, float y, uint32_t seed) {
  // Rounds down, where a plain cast would round toward zero: -0.3 belongs to cell -1 with fraction
  // 0.7, so the noise continues evenly across the axes.
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const auto xi = static_cast<int32_t>(fx);
  const auto yi = static_cast<int32_t>(fy);
  const float tx = smoothstep(0.0f, 1.0f, x - fx);
  const float ty = smoothstep(0.0f, 1.0f, y - fy);
  const float a = hash01(xi, yi, seed);
  const float b = hash01(xi + 1, yi, seed);
  const float c = hash01(xi, yi + 1, seed);
  const float d = hash01(xi + 1, yi + 1, seed);
  return (a + (b - a) * tx) * (1.0f - ty) + (c + (d - c) * tx) * ty;
}

// Three layers of noise with features about 4.5, 2 and 0.9 units wide. Their weights add up to 1,
// so n keeps the range of the noise and subtracting 0.5 centres it. The bank adds nothing up to
// radius 14.5 and the full 2.4 from radius 20.
float ground_function(float x, float y) {
  const float n = 0.5f * value_noise(x * 0.22f, y * 0.22f, 11u) +
                  0.3f * value_noise(x * 0.5f, y * 0.5f, 12u) +
                  0.2f * value_noise(x * 1.1f, y * 1.1f, 13u);
  const float r = std::sqrt(x * x + y * y);
  // Gentle undulation inside the forest, rising banks at the rim.
  return 0.2f * (n - 0.5f) + 2.4f * smoothstep(14.5f, 20.0f, r);
}

// Side length of one grid cell; the terrain runs from -TERRAIN_HALF_SIZE to +TERRAIN_HALF_SIZE on
// both axes.
constexpr float CELL = 2.0f * TERRAIN_HALF_SIZE / static_cast<float>(TERRAIN_CELLS);

}  // namespace

// The indices count vertices, not cells, so they run from 0 to TERRAIN_CELLS inclusive.
float terrain_vertex_height(int i, int j) {
  return ground_function(-TERRAIN_HALF_SIZE + CELL * static_cast<float>(i),
                         -TERRAIN_HALF_SIZE + CELL * static_cast<float>(j));
}

Vec3 terrain_vertex(int i, int j) {
  return {-TERRAIN_HALF_SIZE + CELL * static_cast<float>(i), -TERRAIN_HALF_SIZE + CELL * static_cast<float>(j),
          terrain_vertex_height(i, j)};
}

// Height of the triangle under the point, not of the smooth ground function, so that placed
// objects meet the mesh without a gap. Points outside the terrain get the height of the nearest
// border point.
float terrain_height(float x, float y) {
  const float gx = std::clamp((x + TERRAIN_HALF_SIZE) / CELL, 0.0f, static_cast<float>(TERRAIN_CELLS));
  const float gy = std::clamp((y + TERRAIN_HALF_SIZE) / CELL, 0.0f, static_cast<float>(TERRAIN_CELLS));
  // On the far edge gx equals TERRAIN_CELLS; the limit selects the last cell with fraction 1
  // instead of a cell beyond the grid.
  const int i = std::min(static_cast<int>(gx), TERRAIN_CELLS - 1);
  const int j = std::min(static_cast<int>(gy), TERRAIN_CELLS - 1);
  const float fx = gx - static_cast<float>(i);
  const float fy = gy - static_cast<float>(j);
  const float h00 = terrain_vertex_height(i, j);
  const float h11 = terrain_vertex_height(i + 1, j + 1);
  // Triangles (i,j)-(i+1,j)-(i+1,j+1) below the diagonal, (i,j)-(i+1,j+1)-(i,j+1) above.
  if (fx >= fy) {
    const float h10 = terrain_vertex_height(i + 1, j);
    // For fx = 0.75 and fy = 0.25 the corner weights are 0.25, 0.5 and 0.25 for h00, h10 and h11.
    // On the diagonal this and the formula below both reduce to h00 + (h11 - h00) * fx, so the two
    // triangles meet without a step.
    return h00 + (h10 - h00) * fx + (h11 - h10) * fy;
  }
  const float h01 = terrain_vertex_height(i, j + 1);
  return h00 + (h11 - h01) * fx + (h01 - h00) * fy;
}

// ============================================================== tree models

namespace {

// Unit vector from angles in radians: azimuth turns from +x toward +y, and elevation rises from
// the horizontal toward +z.
Vec3 direction(float azimuth, float elevation) {
  return {std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation)};
}

// A limb of `pieces` wood segments from `start` along (azimuth, elevation),
// bending by `bend` radians of elevation per piece. Returns the joint points,
// start first.
std::vector<Vec3> add_limb(TreeModel& tree, Vec3 start, float azimuth, float elevation, float length, float r0,
                           float r1, int pieces, float bend) {
  std::vector<Vec3> joints{start};
  Vec3 p = start;
  for (int k = 0; k < pieces; ++k) {
    const float t0 = static_cast<float>(k) / static_cast<float>(pieces);
    const float t1 = static_cast<float>(k + 1) / static_cast<float>(pieces);
    // The bend is multiplied by k, so the first piece keeps the given elevation: 0.6 with a bend
    // of 0.12 gives 0.6, 0.72 and 0.84.
    const Vec3 next = p + direction(azimuth, elevation + bend * static_cast<float>(k)) *
                              (length / static_cast<float>(pieces));
    // Neighbouring pieces share a point and a radius, so the limb has no gaps or steps. From 0.12
    // to 0.04 in three pieces, the radii are 0.12, 0.093, 0.067 and 0.04.
    tree.wood.push_back({p, next, r0 + (r1 - r0) * t0, r0 + (r1 - r0) * t1});
    joints.push_back(next);
    p = next;
  }
  return joints;
}

// A card of half size `half` facing `normal` with the top of its picture
// toward `up` (projected into the card's plane).
LeafCard make_card(Vec3 centre, Vec3 normal, Vec3 up, float half_width, float half_height, LeafAtlas atlas) {
  const Vec3 n = normalize(normal);
  Vec3 up_in_plane = up - n * dot(up, n);
  // When up is nearly parallel to the normal, too little of it is left in the plane to normalise,
  // so a free choice of direction replaces it.
  if (length(up_in_plane) < 1e-3f) up_in_plane = any_perpendicular(n);
  const Vec3 v_dir = -normalize(up_in_plane);  // v grows toward the bottom of the picture
  // Points to the right for a viewer whom the card faces: with normal -y and up +z, v is -z and u
  // comes out as +x.
  const Vec3 u_dir = normalize(cross(n, v_dir));
  return {centre, u_dir * half_width, v_dir * half_height, atlas};
}

// A uniform height together with a uniform angle spreads the directions evenly over the sphere.
// The max() keeps rounding from putting a negative number under the root.
Vec3 random_unit(Rng& rng) {
  const float z = rng.uniform(-1.0f, 1.0f);
  const float a = rng.uniform(0.0f, 2.0f * PI);
  const float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
  return {r * std::cos(a), r * std::sin(a), z};
}

// A cluster of broadleaf cards around the end of a twig.
void add_leaf_cluster(TreeModel& tree, Rng& rng, Vec3 tip, Vec3 outward, Vec3 crown_centre, int count, float spread,
                      float size) {
  for (int k = 0; k < count; ++k) {
    // Between 0.3 and 1.0 of the spread, so cards do not pile up on the twig's end.
    const Vec3 offset = random_unit(rng) * (spread * rng.uniform(0.3f, 1.0f));
    const Vec3 centre = tip + offset + outward * (spread * 0.3f);
    // Mostly away from the crown's centre, with a random tilt and a lean toward the sky. The sum
    // is not a unit vector; make_card() normalises it.
    const Vec3 facing = normalize(centre - crown_centre) + random_unit(rng) * 0.9f + Vec3{0.0f, 0.0f, 0.4f};
    const Vec3 up = normalize(centre - tip + outward * 0.5f + Vec3{0.0f, 0.0f, 0.3f});
    // The size is a full edge length, halved for make_card(): 0.95 gives cards between 0.76 and
    // about 1.09 wide.
    const float s = size * rng.uniform(0.8f, 1.15f);
    tree.cards.push_back(make_card(centre, facing, up, s * 0.5f, s * 0.5f, LeafAtlas::broadleaf));
  }
}

// Must be the first to add wood to a tree, since the trunk is later recognised as the first
// trunk_pieces segments and wood[0] as its foot. The radii list must be as long as the heights
// list, which must not be empty.
void add_trunk(TreeModel& tree, Rng& rng, const std::vector<float>& heights, const std::vector<float>& radii,
               Vec3 lean) {
  for (size_t k = 0; k + 1 < heights.size(); ++k) {
    const auto at = [&](size_t i) {
      // The lean grows with the square of the height and reaches its full value at the top: at 2.5
      // of 5.6, a lean of -0.25 has moved the trunk by about -0.05.
      const float t = heights[i] / heights.back();
      const float wobble = i == 0 ? 0.0f : 0.03f;
      return Vec3{lean.x * t * t + rng.uniform(-wobble, wobble), lean.y * t * t + rng.uniform(-wobble, wobble),
                  heights[i]};
    };
    // Reuses the end of the previous piece. Calling at(k) again would draw a new wobble and break
    // the trunk apart at the joint.
    const Vec3 a = k == 0 ? at(0) : tree.wood.back().b;
    tree.wood.push_back({a, at(k + 1), radii[k], radii[k + 1]});
  }
  tree.trunk_pieces = heights.size() - 1;
}

// Call it last, when the wood and cards are complete. The values are in unscaled model space, and
// the radius is measured from the vertical axis through the origin, so users multiply by the
// placement's scale.
void finish_metrics(TreeModel& tree) {
  tree.height = 0.0f;
  tree.crown_base = 1e9f;
  tree.crown_radius = 0.0f;
  for (const LeafCard& c : tree.cards) {
    for (float su : {-1.0f, 1.0f}) {
      for (float sv : {-1.0f, 1.0f}) {
        // Signs of -1 and 1 on both half vectors give the four corners of the card.
        const Vec3 p = c.centre + c.half_u * su + c.half_v * sv;
        tree.height = std::max(tree.height, p.z);
        tree.crown_base = std::min(tree.crown_base, p.z);
        tree.crown_radius = std::max(tree.crown_radius, std::sqrt(p.x * p.x + p.y * p.y));
      }
    }
  }
  // Wood can raise the height above the leaves, as a bare trunk tip does; crown base and radius
  // come from the cards alone.
  for (const WoodSegment& w : tree.wood) tree.height = std::max(tree.height, w.b.z);
}

// Three trunk pieces, a leader of two, and five main limbs of three pieces with four two-piece
// twigs each: 60 wood segments and 274 cards.
TreeModel build_oak() {
  TreeModel tree;
  // The tree has its own generator with a fixed seed, so changes to the placement do not alter its
  // shape. An added or removed draw changes whatever is drawn after it.
  Rng rng(0x0a4'2024ull);
  add_trunk(tree, rng, {-0.3f, 0.25f, 1.0f, 1.9f}, {0.36f, 0.25f, 0.22f, 0.18f}, {0.1f, 0.0f, 0.0f});
  // Read now, because after the next limb the last wood segment no longer belongs to the trunk.
  const Vec3 fork = tree.wood.back().b;
  const Vec3 crown_centre = fork + Vec3{0.0f, 0.0f, 1.6f};
  const std::vector<Vec3> leader = add_limb(tree, fork, 0.0f, 1.45f, 2.0f, 0.15f, 0.05f, 2, 0.0f);
  add_leaf_cluster(tree, rng, leader.back(), {0.0f, 0.0f, 1.0f}, crown_centre, 14, 0.7f, 0.95f);
  const int mains = 5;
  for (int m = 0; m < mains; ++m) {
    // The limbs stand 72 degrees apart, with up to about 20 degrees of variation either way.
    const float azimuth = static_cast<float>(m) * 2.0f * PI / mains + rng.uniform(-0.35f, 0.35f);
    // Up to 0.4 below the fork, so the limbs do not spring from a single point.
    const Vec3 start = fork - Vec3{0.0f, 0.0f, rng.uniform(0.0f, 0.4f)};
    const std::vector<Vec3> limb =
        add_limb(tree, start, azimuth, rng.uniform(0.5f, 0.75f), rng.uniform(1.7f, 2.2f), 0.12f, 0.04f, 3, 0.12f);
    const Vec3 out = direction(azimuth, 0.3f);
    add_leaf_cluster(tree, rng, limb.back(), out, crown_centre, 12, 0.65f, 0.95f);
    for (int s = 0; s < 4; ++s) {
      // The limb has four joints. Twigs 0 and 1 start 40 percent of the way from joint 1 to joint
      // 2, twigs 2 and 3 likewise between joints 2 and 3; the next line sends each pair to
      // opposite sides.
      const Vec3 base = limb[1 + static_cast<size_t>(s / 2)] * 0.6f + limb[2 + static_cast<size_t>(s / 2)] * 0.4f;
      const float side = (s % 2 == 0 ? 0.75f : -0.75f) + rng.uniform(-0.2f, 0.2f);
      const std::vector<Vec3> twig = add_limb(tree, base, azimuth + side, rng.uniform(0.6f, 1.0f),
                                              rng.uniform(0.7f, 1.1f), 0.045f, 0.015f, 2, 0.15f);
      add_leaf_cluster(tree, rng, twig.back(), direction(azimuth + side, 0.3f), crown_centre, 10, 0.55f, 0.9f);
    }
  }
  finish_metrics(tree);
  return tree;
}

// Rings of five branches up a straight trunk, shorter toward the top, with flat sprays in place of
// leaf clusters.
TreeModel build_spruce() {
  TreeModel tree;
  Rng rng(0x5b2'2024ull);
  add_trunk(tree, rng, {-0.3f, 0.3f, 1.5f, 2.8f, 4.0f, 5.2f, 6.2f, 7.1f},
            {0.3f, 0.2f, 0.17f, 0.14f, 0.11f, 0.08f, 0.05f, 0.02f}, {0.0f, 0.0f, 0.0f});
  const float bottom = 1.1f;
  const float top = 6.7f;
  int whorl = 0;
  for (float z = bottom; z <= top; z += 0.4f, ++whorl) {
    const float t = (z - bottom) / (top - bottom);
    // 1.8 long at the bottom, about 0.97 half way up and 0.25 at the top. The loop stops at top,
    // so t does not exceed 1 and pow() gets no negative base.
    const float len = 0.25f + 1.55f * std::pow(1.0f - t, 1.1f);
    const float trunk_r = 0.17f * (1.0f - t) + 0.04f;
    for (int b = 0; b < 5; ++b) {
      const float azimuth = static_cast<float>(b) * 2.0f * PI / 5.0f + static_cast<float>(whorl) * 2.4f +
                            rng.uniform(-0.25f, 0.25f);
      // Starts at half the estimated trunk radius, so that the branch grows out of the wood and
      // not from its surface.
      const Vec3 start = Vec3{0.0f, 0.0f, z} + direction(azimuth, 0.0f) * (trunk_r * 0.5f);
      // Low branches dip slightly and high ones rise: -0.12 at the bottom, 0.28 at the top, before
      // the variation. The negative bend in the limb below lets the outer half droop.
      const float elevation = -0.12f + 0.4f * t + rng.uniform(-0.05f, 0.05f);
      const std::vector<Vec3> limb =
          add_limb(tree, start, azimuth, elevation, len, 0.035f * (1.0f - 0.5f * t) + 0.01f, 0.008f, 2, -0.18f);
      const Vec3 tip = limb.back();
      const Vec3 along = tip - start;
      const Vec3 mid = (start + tip) * 0.5f;
      const Vec3 axis = normalize(along);
      // The upward direction with its part along the branch removed. This needs a branch that is
      // not vertical, which the small elevations above ensure.
      const Vec3 flat = normalize(cross(axis, cross(Vec3{0.0f, 0.0f, 1.0f}, axis)));
      const Vec3 side = normalize(cross(axis, flat));
      const float half_w = 0.16f + 0.2f * length(along);
      // The card is 1.1 times the branch's length plus 0.16, so it reaches past both ends: 1.26
      // for a branch of length 1.
      const float half_h = 0.55f * length(along) + 0.08f;
      // Two sprays per branch: one lying flat, one tilted about the branch.
      for (const Vec3& n : {flat, normalize(flat * 0.45f + side)}) {
        // Passing the axis as up turns the top of the picture toward the tip of the branch. The
        // second normal is tilted about 66 degrees from the first, so a branch seen edge-on in one
        // card still shows in the other.
        tree.cards.push_back(make_card(mid, n, axis, half_w, half_h, LeafAtlas::conifer));
      }
    }
  }
  // The leader tuft: three crossed sprays standing up.
  for (int k = 0; k < 3; ++k) {
    // Steps of 60 degrees are enough for three crossed cards, since a half turn would give the
    // same plane again.
    const Vec3 n = direction(static_cast<float>(k) * PI / 3.0f, 0.0f);
    tree.cards.push_back(make_card({0.0f, 0.0f, 6.75f}, n, {0.0f, 0.0f, 1.0f}, 0.22f, 0.45f, LeafAtlas::conifer));
  }
  finish_metrics(tree);
  return tree;
}

// Thirteen thin branches wind up a leaning trunk between heights 2.1 and 5.3, with small leaf
// clusters that hang down.
TreeModel build_birch() {
  TreeModel tree;
  Rng rng(0xb1c'2024ull);
  const Vec3 lean{-0.25f, 0.12f, 0.0f};
  add_trunk(tree, rng, {-0.3f, 0.3f, 1.4f, 2.5f, 3.6f, 4.6f, 5.6f}, {0.19f, 0.13f, 0.115f, 0.095f, 0.075f, 0.05f, 0.03f},
            lean);
  const Vec3 crown_centre{lean.x * 0.8f, lean.y * 0.8f, 4.2f};
  for (int b = 0; b < 13; ++b) {
    const float t = static_cast<float>(b) / 12.0f;
    const float z = 2.1f + 3.2f * t;
    // Turns by the golden angle, about 137.5 degrees, so successive branches spread around the
    // trunk without lining up.
    const float azimuth = static_cast<float>(b) * 2.39996f + rng.uniform(-0.3f, 0.3f);
    const float k = z / 5.6f;
    // Repeats the lean formula of add_trunk() to find the trunk at height z; 5.6 must stay equal
    // to the last trunk height above. The trunk's wobble, at most 0.03 per axis, is not followed.
    const Vec3 start{lean.x * k * k, lean.y * k * k, z};
    const std::vector<Vec3> limb = add_limb(tree, start, azimuth, rng.uniform(0.7f, 0.95f), 0.75f + 0.7f * (1.0f - t),
                                            0.035f, 0.01f, 2, -0.45f);
    const Vec3 out = direction(azimuth, 0.0f);
    // Skips joint 0, which lies on the trunk.
    for (size_t j = 1; j < limb.size(); ++j) {
      add_leaf_cluster(tree, rng, limb[j], out + Vec3{0.0f, 0.0f, -0.4f}, crown_centre, 5, 0.45f, 0.62f);
    }
  }
  // Seven heights make six trunk pieces, so index 5 is the top one; by now the last segment in the
  // list belongs to a branch.
  add_leaf_cluster(tree, rng, tree.wood[5].b, {0.0f, 0.0f, 1.0f}, crown_centre, 8, 0.5f, 0.62f);
  finish_metrics(tree);
  return tree;
}

}  // namespace

// The models are built on the first call and live until the program ends, so references to them
// stay valid. The order of the builders must match the numeric values of Species.
const TreeModel& tree_model(Species species) {
  static const std::array<TreeModel, SPECIES_COUNT> models{build_oak(), build_spruce(), build_birch()};
  return models[static_cast<size_t>(species)];
}

// Distance from the rock's centre to its surface along d, which must be a unit vector. The
// generator is seeded again on each call so that each direction of a variant meets the same lumps
// and cuts; a shared generator would tear the surface apart.
float rock_radius(int variant, Vec3 d) {
  // Smooth lumps from a few fixed, variant-specific directions.
  Rng rng(0x70c'0000ull + static_cast<uint64_t>(variant));
  float r = 1.0f;
  for (int k = 0; k < 7; ++k) {
    const Vec3 lump = random_unit(rng);
    const float amount = rng.uniform(-0.09f, 0.13f);
    const float c = dot(d, lump);
    // The fourth power makes a narrow lump: an amount of 0.1 adds 0.16 straight along its
    // direction and 0.01 at 60 degrees. An even power is also positive on the far side, hence the
    // sign test.
    r += amount * c * c * c * c * (c > 0.0f ? 1.0f : 0.0f) * 1.6f;
  }
  // Flattened facets: cut the sphere with a few planes.
  for (int k = 0; k < 4; ++k) {
    const Vec3 n = random_unit(rng);
    const float c = dot(d, n);
    // A plane 0.8 from the centre limits the radius to 0.8 where d meets it squarely and to 1.0
    // where c is 0.8.
    if (c > 0.75f) r = std::min(r, 0.8f / c);
  }
  // The upper limit matters beyond looks: placement tests and obstacles take ROCK_MAX_RADIUS as
  // the bound of a rock's size.
  return std::clamp(r, 0.7f, ROCK_MAX_RADIUS);
}

// ============================================================== placement

Vec3 place_point(const Placement& placement, Vec3 local) {
  // The translation has to come last, so that scaling and turning happen about the object's own
  // origin.
  return placement.position + rotate_z(local * placement.scale, placement.yaw);
}

namespace {

// The still overview (segment 22) looks from the western meadow into the
// glade; trees stay out of this sight line.
constexpr Vec3 OVERVIEW_EYE{-10.7375f, 6.54357f, 3.39998f};
constexpr Vec3 OVERVIEW_TARGET{0.0f, 0.0f, 0.5f};

// Ignores height, so it measures spacing on the ground plan even between points at different
// levels.
float horizontal_distance(Vec3 a, Vec3 b) { return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y)); }

// Holds the layout as it grows and answers whether a candidate fits. The tests change nothing; the
// caller adds what passes. A candidate is compared with what is in the layout at that moment, so
// things placed later must do the checking against earlier ones.
class Placer {
 public:
  Placer() : path_(sample_camera_path(0.05f)) {
    for (int k = 0; k <= 40; ++k) {
      const float t = static_cast<float>(k) / 40.0f;
      // Covers the first 70 percent of the way to the target in 41 points; trees may stand near
      // the rest as far as this test goes.
      sight_.push_back(lerp(OVERVIEW_EYE, OVERVIEW_TARGET, t * 0.7f));
    }
  }

  ForestLayout layout;

  bool tree_fits(const TreeInstance& tree) const {
    const TreeModel& model = tree_model(tree.species);
    const Placement& pl = tree.placement;
    const float s = pl.scale;
    for (const Vec3& p : path_) {
      const float h = horizontal_distance(p, pl.position);
      // Skips distant path points before the costly wood test. Even at the smallest random scale
      // of 0.8 this leaves 1.6 beyond the crown, more than the 0.5 and 0.6 asked for below.
      if (h > (model.crown_radius + 2.0f) * s) continue;
      // Under the crown is fine as long as the lowest leaves stay well above the eye.
      const bool in_crown_band = p.z > pl.position.z + model.crown_base * s - 0.45f &&
                                 p.z < pl.position.z + model.height * s + 0.6f;
      if (in_crown_band && h < model.crown_radius * s + 0.5f) return false;
      for (const WoodSegment& w : model.wood) {
        // Uses the radius at the lower end, the thicker one for the trunks and limbs built above,
        // so the clearance of 0.6 holds along the whole piece.
        if (distance_to_segment(p, place_point(pl, w.a), place_point(pl, w.b)) < w.ra * s + 0.6f) return false;
      }
    }
    // The overview's view opens like a wedge from the eye.
    for (const Vec3& p : sight_) {
      const float from_eye = horizontal_distance(p, OVERVIEW_EYE);
      // The required gap widens with the distance from the eye: 5 units away it is the crown's
      // radius plus 0.8 plus 1.4. Trees whose lowest leaves are more than 1 above the line are let
      // through.
      if (p.z > pl.position.z + model.crown_base * s - 1.0f &&
          horizontal_distance(p, pl.position) < model.crown_radius * s + 0.8f + 0.28f * from_eye) {
        return false;
      }
    }
    for (const Vec3& light : LIGHT_POSITIONS) {
      if (horizontal_distance(light, pl.position) < model.wood[0].ra * s + 0.6f) return false;
    }
    for (const RockInstance& r : layout.rocks) {
      if (horizontal_distance(r.placement.position, pl.position) < ROCK_MAX_RADIUS * r.placement.scale + 0.4f) {
        return false;
      }
    }
    for (const TreeInstance& other : layout.trees) {
      // Crowns may overlap: two of radius 2 need 2.2 between their trunks, not 4. Small crowns
      // still keep 1.2.
      const float spacing = 0.55f * (model.crown_radius * s +
                                     tree_model(other.species).crown_radius * other.placement.scale);
      if (horizontal_distance(other.placement.position, pl.position) < std::max(spacing, 1.2f)) return false;
    }
    return true;
  }

  // Treats the rock as a ball of its largest possible radius. Distances to path and lanterns are
  // taken in three dimensions, so the path may pass over a rock that it clears by 0.55.
  bool rock_fits(const RockInstance& rock) const {
    const float r = ROCK_MAX_RADIUS * rock.placement.scale;
    for (const Vec3& p : path_) {
      if (length(p - rock.placement.position) < r + 0.55f) return false;
    }
    for (const Vec3& light : LIGHT_POSITIONS) {
      if (length(light - rock.placement.position) < r + 0.35f) return false;
    }
    for (const RockInstance& other : layout.rocks) {
      // The factor 0.8 lets the bounding circles of two rocks overlap a little, so rocks can stand
      // in groups.
      if (horizontal_distance(other.placement.position, rock.placement.position) <
          0.8f * (r + ROCK_MAX_RADIUS * other.placement.scale)) {
        return false;
      }
    }
    return !near_trunk(rock.placement.position, r + 0.15f);
  }

  // Plants keep off the low parts of the path, out of rocks and trunks.
  bool plant_fits(Vec3 position, float radius, float height, float path_margin) const {
    for (const Vec3& p : path_) {
      // Path points more than 0.35 above the plant's top do not count, so plants may grow below a
      // high stretch of the path.
      if (p.z < position.z + height + 0.35f && horizontal_distance(p, position) < radius + path_margin) return false;
    }
    for (const RockInstance& r : layout.rocks) {
      if (horizontal_distance(r.placement.position, position) < ROCK_MAX_RADIUS * r.placement.scale * 0.85f) {
        return false;
      }
    }
    for (const Placement& log : layout.logs) {
      const Vec3 a = place_point(log, {-0.5f * LOG_LENGTH, 0.0f, 0.0f});
      const Vec3 b = place_point(log, {0.5f * LOG_LENGTH, 0.0f, 0.0f});
      // Lifting the point to the height of the log's axis leaves just the sideways distance. A log
      // is turned about the vertical only, so both its ends have the height a.z.
      const Vec3 flat{position.x, position.y, a.z};
      if (distance_to_segment(flat, a, b) < LOG_RADIUS * log.scale + 0.1f) return false;
    }
    return !near_trunk(position, 0.1f);
  }

 private:
  // Uses the foot radius of the trunk, its thickest part, and ignores height.
  bool near_trunk(Vec3 position, float margin) const {
    for (const TreeInstance& t : layout.trees) {
      const float r = tree_model(t.species).wood[0].ra * t.placement.scale;
      if (horizontal_distance(t.placement.position, position) < r + margin) return true;
    }
    return false;
  }

  std::vector<Vec3> path_;
  std::vector<Vec3> sight_;
};

Vec3 on_ground(float x, float y) { return {x, y, terrain_height(x, y)}; }

// How likely a tree is to grow at (x, y): an open glade in the middle, open
// woodland where the lanterns stand, dense forest around it.
float tree_density(float x, float y) {
  const float r = std::sqrt(x * x + y * y);
  if (r < 3.2f) return 0.0f;
  if (r < 7.5f) return 0.55f;
  if (r < 15.5f) return 0.9f;
  return 0.5f;
}

// One draw decides among three stacked ranges. At (2, 8), spruce has 0.45 and birch 0.25, so a
// draw below 0.45 gives a spruce, below 0.70 a birch, and the rest an oak.
Species pick_species(Rng& rng, float x, float y) {
  const float u = rng.uniform();
  // Spruces gather in the north-east and at the rim, birches toward the west.
  const float spruce = 0.2f + 0.25f * smoothstep(-6.0f, 10.0f, x + y) + 0.15f * smoothstep(12.0f, 18.0f, std::fabs(x));
  const float birch = 0.25f + 0.2f * smoothstep(2.0f, -10.0f, x);
  if (u < spruce) return Species::spruce;
  if (u < spruce + birch) return Species::birch;
  return Species::oak;
}

// Fixed pieces, added without any fit test and without random draws. They go in first so that the
// random passes keep clear of them.
void place_heroes(Placer& placer) {
  ForestLayout& l = placer.layout;
  // The oak the opening shot tilts up.
  l.trees.push_back({Species::oak, {on_ground(-3.6f, 10.2f), 0.4f, 1.1f}});
  // Spruces behind the north-eastern lantern, birches along the trail.
  l.trees.push_back({Species::spruce, {on_ground(4.4f, 4.9f), 1.3f, 1.0f}});
  l.trees.push_back({Species::birch, {on_ground(-3.3f, 7.4f), 2.1f, 0.95f}});
  l.trees.push_back({Species::birch, {on_ground(2.6f, 10.2f), 0.2f, 1.05f}});

  // The mossy boulder group beside the trail, the rocks by the lanterns.
  const auto rock = [&](int variant, float x, float y, float yaw, float scale) {
    // Sets the centre slightly below the ground, in proportion to the rock's size, so that it
    // looks embedded.
    const float z = terrain_height(x, y) - 0.25f * ROCK_FLATTEN * scale;
    l.rocks.push_back({variant, {{x, y, z}, yaw, scale}});
  };
  rock(0, 2.0f, 7.7f, 0.3f, 0.55f);
  rock(1, 1.3f, 7.0f, 1.9f, 0.32f);
  rock(2, 2.6f, 6.9f, 4.0f, 0.3f);
  rock(1, 3.5f, -1.8f, 0.8f, 0.45f);
  rock(2, 2.0f, -2.0f, 2.5f, 0.25f);
  rock(0, -5.4f, 0.7f, 5.1f, 0.6f);
  rock(2, -3.4f, -5.6f, 1.2f, 0.42f);
  rock(1, 3.9f, -5.5f, 3.3f, 0.38f);

  // Fallen logs: one across the glade that the path climbs over, one in the
  // western meadow, one by the southern trail.
  const auto log = [&](float x, float y, float yaw, float scale) {
    // The axis lies 0.85 of a radius above the ground at the log's middle, which sinks the log in
    // a little there.
    l.logs.push_back({{x, y, terrain_height(x, y) + LOG_RADIUS * scale * 0.85f}, yaw, scale});
  };
  log(-1.6f, 0.05f, -1.06f, 1.0f);
  log(-6.6f, 3.4f, 0.35f, 1.15f);
  log(2.6f, -9.4f, 2.8f, 0.9f);
}

void place_trees(Placer& placer, Rng& rng) {
  // The open woodland around the glade first, so the trees along the path are
  // not crowded out by the dense outer ring.
  for (const auto& [extent, total] : {std::pair{9.0f, 34}, std::pair{19.0f, 96}}) {
    // The totals include trees already present: the first pass fills up to 34, the four fixed ones
    // among them, and the second up to 96. The limit on attempts ends the search with fewer trees
    // when no room is left.
    for (int attempt = 0; attempt < 9000 && placer.layout.trees.size() < static_cast<size_t>(total); ++attempt) {
      const float x = rng.uniform(-extent, extent);
      const float y = rng.uniform(-extent, extent);
      const Species species = pick_species(rng, x, y);
      const TreeInstance tree{species, {on_ground(x, y), rng.uniform(0.0f, 2.0f * PI), rng.uniform(0.8f, 1.2f)}};
      // Comes after the candidate's other draws, so accepted and rejected attempts use up the same
      // draws. A density of 0 turns down the candidate.
      if (rng.uniform() >= tree_density(x, y)) continue;
      if (placer.tree_fits(tree)) placer.layout.trees.push_back(tree);
    }
  }
}

void place_rocks(Placer& placer, Rng& rng) {
  // The eight fixed rocks count toward the 30, so at most 22 are added.
  for (int attempt = 0; attempt < 3000 && placer.layout.rocks.size() < 30; ++attempt) {
    const float x = rng.uniform(-17.0f, 17.0f);
    const float y = rng.uniform(-17.0f, 17.0f);
    const float scale = rng.uniform(0.2f, 0.7f);
    const RockInstance rock{static_cast<int>(rng.below(ROCK_VARIANTS)),
                            {{x, y, terrain_height(x, y) - 0.25f * ROCK_FLATTEN * scale}, rng.uniform(0.0f, 2.0f * PI),
                             scale}};
    if (placer.rock_fits(rock)) placer.layout.rocks.push_back(rock);
  }
}

// Ferns grow in clumps in the shade: around trunks and rocks.
void place_ferns(Placer& placer, Rng& rng) {
  ForestLayout& l = placer.layout;
  // The centres are copied first; ferns added later do not become centres of new clumps.
  std::vector<Vec3> centres;
  for (const TreeInstance& t : l.trees) {
    if (rng.uniform() < 0.6f) centres.push_back(t.placement.position);
  }
  for (const RockInstance& r : l.rocks) centres.push_back(r.placement.position);
  for (const Vec3& light : LIGHT_POSITIONS) centres.push_back(light);
  for (const Vec3& c : centres) {
    const int count = 2 + static_cast<int>(rng.below(5));
    // Chosen once per clump, so a clump has a single kind of fern.
    const int variant = static_cast<int>(rng.below(2));
    for (int k = 0; k < count; ++k) {
      const float a = rng.uniform(0.0f, 2.0f * PI);
      const float d = rng.uniform(0.5f, 1.8f);
      const float scale = rng.uniform(0.75f, 1.3f);
      const Vec3 p = on_ground(c.x + d * std::cos(a), c.y + d * std::sin(a));
      if (std::fabs(p.x) > 18.5f || std::fabs(p.y) > 18.5f) continue;
      const auto v = static_cast<size_t>(variant);
      bool crowded = false;
      for (const PlantInstance& f : l.ferns) {
        // The spacing follows the new fern's scale: one of scale 1.2 keeps 0.6 from the others.
        crowded = crowded || horizontal_distance(f.placement.position, p) < 0.5f * scale;
      }
      if (crowded || !placer.plant_fits(p, FERN_RADIUS[v] * scale, FERN_HEIGHT[v] * scale, 0.3f)) continue;
      l.ferns.push_back({variant, {p, rng.uniform(0.0f, 2.0f * PI), scale}});
    }
  }
}

// Grass grows in the open: the glade, the meadow, the gaps between trees.
void place_grass(Placer& placer, Rng& rng) {
  ForestLayout& l = placer.layout;
  // The count is checked between clumps and a clump has three to six plants, so the total can pass
  // 520, up to 525.
  for (int attempt = 0; attempt < 6000 && l.grass.size() < 520; ++attempt) {
    const float cx = rng.uniform(-18.0f, 18.0f);
    const float cy = rng.uniform(-18.0f, 18.0f);
    float shade = 0.0f;
    for (const TreeInstance& t : l.trees) {
      const float reach = tree_model(t.species).crown_radius * t.placement.scale;
      // The deepest shade of any tree counts. With a reach of 2, shade is full within 1 of the
      // trunk and gone beyond 2.6.
      shade = std::max(shade, 1.0f - smoothstep(0.5f * reach, 1.3f * reach,
                                                horizontal_distance(t.placement.position, {cx, cy, 0.0f})));
    }
    // Drops a fifth of the clumps in the open and 95 percent of those in full shade.
    if (rng.uniform() < 0.2f + 0.75f * shade) continue;
    const int variant = rng.uniform() < 0.6f ? 0 : 1;
    const int count = 3 + static_cast<int>(rng.below(4));
    for (int k = 0; k < count; ++k) {
      const float scale = rng.uniform(0.7f, 1.25f);
      const Vec3 p = on_ground(cx + rng.uniform(-0.8f, 0.8f), cy + rng.uniform(-0.8f, 0.8f));
      const auto v = static_cast<size_t>(variant);
      if (!placer.plant_fits(p, GRASS_RADIUS[v] * scale, GRASS_HEIGHT[v] * scale, 0.1f)) continue;
      l.grass.push_back({variant, {p, rng.uniform(0.0f, 2.0f * PI), scale}});
    }
  }
}

// The passes share one generator and one layout, so a changed draw or a changed order affects
// everything after it. Rocks precede the random trees, which then avoid them; plants come last
// because they test against rocks, logs and trunks.
ForestLayout build_layout() {
  Placer placer;
  Rng rng(0xf0e'57a7ull);
  place_heroes(placer);
  place_rocks(placer, rng);
  place_trees(placer, rng);
  place_ferns(placer, rng);
  place_grass(placer, rng);
  // The explicit move is needed: a member of a local object would otherwise be copied on return.
  return std::move(placer.layout);
}

}  // namespace

// Built on the first call and kept until the program ends, so callers can hold the reference.
const ForestLayout& forest_layout() {
  static const ForestLayout layout = build_layout();
  return layout;
}

// Describes each solid as a line from one point to another with a radius, in world space. Ferns
// and grass are left out.
std::vector<Obstacle> forest_obstacles(const ForestLayout& layout) {
  std::vector<Obstacle> obstacles;
  for (const TreeInstance& t : layout.trees) {
    const TreeModel& model = tree_model(t.species);
    // The index matters: the first trunk_pieces segments are the trunk, and the later ones count
    // as branches.
    for (size_t k = 0; k < model.wood.size(); ++k) {
      const WoodSegment& w = model.wood[k];
      // Wood segments are tapered; the larger end radius encloses them.
      obstacles.push_back({k < model.trunk_pieces ? Obstacle::Kind::trunk : Obstacle::Kind::branch, place_point(t.placement, w.a),
                           place_point(t.placement, w.b), std::max(w.ra, w.rb) * t.placement.scale});
    }
  }
  for (const RockInstance& r : layout.rocks) {
    // Start and end are the same point, which makes the obstacle a ball that encloses the rock.
    obstacles.push_back({Obstacle::Kind::rock, r.placement.position, r.placement.position,
                         ROCK_MAX_RADIUS * r.placement.scale});
  }
  for (const Placement& log : layout.logs) {
    // A log lies along its local x axis, centred on its position. The radius is taken 10 percent
    // larger than LOG_RADIUS at the log's scale.
    obstacles.push_back({Obstacle::Kind::log, place_point(log, {-0.5f * LOG_LENGTH, 0.0f, 0.0f}),
                         place_point(log, {0.5f * LOG_LENGTH, 0.0f, 0.0f}), LOG_RADIUS * log.scale * 1.1f});
  }
  return obstacles;
}

}  // namespace forest
