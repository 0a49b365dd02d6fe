#pragma once
// The layout of the built-in forest: terrain, tree skeletons, where every
// tree, rock, log, fern and grass clump stands, and the solid obstacles the
// camera path must keep clear of. The scene generator turns this into
// geometry; the tests use the same layout to check the path against it.
#include <array>
#include <cstdint>
#include <vector>

#include "forest_gen/forest_math.h"

namespace forest {

// ---------------------------------------------------------------- camera path

// Eye position on the built-in camera path at `time` seconds into the loop,
// with the cubic Bernstein weighting the path camera uses.
Vec3 camera_path_position(float time);
// Total duration of the built-in camera path in seconds.
float camera_path_duration();
// Eye positions every `step` seconds over one loop of the path.
std::vector<Vec3> sample_camera_path(float step);

// ---------------------------------------------------------------- lights

// The eight built-in light positions of the renderer.
inline constexpr std::array<Vec3, 8> LIGHT_POSITIONS{{
    {4.0f, -4.5f, 0.3f},
    {3.0f, 3.5f, 0.5f},
    {2.7f, -1.0f, 0.3f},
    {-4.2f, 0.0f, 0.6f},
    {-2.5f, -2.0f, 0.4f},
    {1.0f, -7.0f, 0.6f},
    {-4.5f, -5.0f, 0.3f},
    {-4.7f, 5.2f, 0.55f},
}};

// ---------------------------------------------------------------- terrain

// The ground is a square grid of TERRAIN_CELLS x TERRAIN_CELLS cells covering
// [-TERRAIN_HALF_SIZE, TERRAIN_HALF_SIZE] in x and y; each cell is split into
// two triangles along its (i, j)-(i + 1, j + 1) diagonal.
inline constexpr float TERRAIN_HALF_SIZE = 20.0f;
inline constexpr int TERRAIN_CELLS = 80;
// Height of grid vertex (i, j), 0 <= i, j <= TERRAIN_CELLS.
float terrain_vertex_height(int i, int j);
Vec3 terrain_vertex(int i, int j);
// Height of the triangulated ground surface at (x, y); clamped to the grid.
float terrain_height(float x, float y);

// ---------------------------------------------------------------- models

enum class Species : uint8_t { oak, spruce, birch };
inline constexpr int SPECIES_COUNT = 3;

// A tapered cylinder of wood from a (radius ra) to b (radius rb).
struct WoodSegment {
  Vec3 a;
  Vec3 b;
  float ra = 0.0f;
  float rb = 0.0f;
};

// Which part of the leaf atlas a card shows.
enum class LeafAtlas : uint8_t { broadleaf, conifer };

// A foliage card: corners centre +- half_u +- half_v; half_u runs along the
// texture's u axis, half_v along its v axis (toward the bottom of the image).
struct LeafCard {
  Vec3 centre;
  Vec3 half_u;
  Vec3 half_v;
  LeafAtlas atlas = LeafAtlas::broadleaf;
};

// One tree species in its own frame: base at the origin, +z up, unit scale.
struct TreeModel {
  std::vector<WoodSegment> wood;  // the trunk first, then the branches
  size_t trunk_pieces = 0;        // how many of `wood` make up the trunk
  std::vector<LeafCard> cards;
  float height = 0.0f;        // top of the crown
  float crown_base = 0.0f;    // lowest foliage
  float crown_radius = 0.0f;  // horizontal reach of the foliage
};
const TreeModel& tree_model(Species species);

inline constexpr int ROCK_VARIANTS = 3;
// Rocks are unit spheres whose radius in direction d (unit) is
// rock_radius(variant, d), flattened by ROCK_FLATTEN in z.
float rock_radius(int variant, Vec3 direction);
inline constexpr float ROCK_MAX_RADIUS = 1.25f;
inline constexpr float ROCK_FLATTEN = 0.65f;

// A fallen log lies along its local x axis, centred on the origin.
inline constexpr float LOG_LENGTH = 2.6f;
inline constexpr float LOG_RADIUS = 0.2f;

// ---------------------------------------------------------------- placement

// An object's placement: position of its base (trees, plants) or centre
// (rocks, logs), rotation about +z in radians and uniform scale.
struct Placement {
  Vec3 position;
  float yaw = 0.0f;
  float scale = 1.0f;
};

struct TreeInstance {
  Species species = Species::oak;
  Placement placement;
};
struct RockInstance {
  int variant = 0;
  Placement placement;
};
// Ferns: variant 0 is material "Ferns", 1 "Ferns.001".
// Grass: variant 0 is "Grass.001", 1 "Grass.002".
struct PlantInstance {
  int variant = 0;
  Placement placement;
};

struct ForestLayout {
  std::vector<TreeInstance> trees;
  std::vector<RockInstance> rocks;
  std::vector<Placement> logs;
  std::vector<PlantInstance> ferns;
  std::vector<PlantInstance> grass;
};

// The forest, built once from a fixed seed. With density n (at least 1) the
// same area holds about n times as many trees, rocks, ferns and grass clumps
// (objects of a kind stand 1 / sqrt(n) as far apart); the hero objects and
// logs stay as they are, and every object still keeps clear of the camera
// path.
const ForestLayout& forest_layout(int density = 1);

// Plant footprints used for placement: horizontal radius and height at unit
// scale.
inline constexpr std::array<float, 2> FERN_RADIUS{0.55f, 0.45f};
inline constexpr std::array<float, 2> FERN_HEIGHT{0.42f, 0.55f};
inline constexpr std::array<float, 2> GRASS_RADIUS{0.3f, 0.32f};
inline constexpr std::array<float, 2> GRASS_HEIGHT{0.3f, 0.36f};

// ---------------------------------------------------------------- obstacles

// A solid the camera must not enter: all points within `radius` of the
// segment a-b (a sphere when a == b). Each obstacle encloses the geometry it
// stands for.
struct Obstacle {
  enum class Kind : uint8_t { trunk, branch, rock, log };
  Kind kind = Kind::trunk;
  Vec3 a;
  Vec3 b;
  float radius = 0.0f;
};

// Every trunk and branch segment, rock and log of the layout, in world space.
std::vector<Obstacle> forest_obstacles(const ForestLayout& layout);

// World position of a point given in an object's own frame.
Vec3 place_point(const Placement& placement, Vec3 local);

}  // namespace forest
