/*
 * Generates the triangle meshes of the scene: terrain, tree wood, leaf cards, rocks, logs, ferns
 * and grass. The public builders append vertices and indices through small helpers: add_wood_chain
 * makes tubes, and two_sided_grid makes thin surfaces visible from both sides. Triangles are wound
 * counter-clockwise seen from the side their normals point to. Builders finish with
 * generate_tangents, which has to come last because it reads the final positions, normals, uvs and
 * indices.
 */
#include "forest_gen/mesh.h"

#include <algorithm>
#include <cmath>

namespace forest {

// Sums, per vertex, the directions in which u and v grow over the triangles that use it, then
// makes the u direction perpendicular to the normal. Normals must already have unit length.
// Vertices shared by triangles get a smooth average; duplicated ones stay independent.
void generate_tangents(MeshData& mesh) {
  std::vector<Vec3> tan_u(mesh.vertices.size());
  std::vector<Vec3> tan_v(mesh.vertices.size());
  for (size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    const uint32_t i0 = mesh.indices[t];
    const uint32_t i1 = mesh.indices[t + 1];
    const uint32_t i2 = mesh.indices[t + 2];
    const Vertex& v0 = mesh.vertices[i0];
    const Vertex& v1 = mesh.vertices[i1];
    const Vertex& v2 = mesh.vertices[i2];
    const Vec3 e1 = v1.position - v0.position;
    const Vec3 e2 = v2.position - v0.position;
    const float du1 = v1.uv.x - v0.uv.x;
    const float dv1 = v1.uv.y - v0.uv.y;
    const float du2 = v2.uv.x - v0.uv.x;
    const float dv2 = v2.uv.y - v0.uv.y;
    const float det = du1 * dv2 - du2 * dv1;
    // A triangle whose uvs span no area has no defined u direction, and dividing by its
    // determinant would blow up. It is skipped and adds nothing to its corners.
    if (std::fabs(det) < 1e-12f) continue;
    const float r = 1.0f / det;
    // Solves the two edge equations for the position change per unit of u. With edges (2, 0, 0)
    // and (0, 2, 0) and uv steps (1, 0) and (0, 1), det is 1, su is (2, 0, 0) and sv is (0, 2, 0).
    const Vec3 su = (e1 * dv2 - e2 * dv1) * r;  // d position / d u
    const Vec3 sv = (e2 * du1 - e1 * du2) * r;  // d position / d v
    for (uint32_t i : {i0, i1, i2}) {
      tan_u[i] = tan_u[i] + su;
      tan_v[i] = tan_v[i] + sv;
    }
  }
  for (size_t i = 0; i < mesh.vertices.size(); ++i) {
    Vertex& v = mesh.vertices[i];
    Vec3 t = tan_u[i] - v.normal * dot(v.normal, tan_u[i]);
    // The sum can vanish when all triangles of a vertex were skipped or cancel out; any direction
    // perpendicular to the normal then keeps the tangent valid.
    t = length(t) > 1e-8f ? normalize(t) : any_perpendicular(v.normal);
    // glTF computes the bitangent as cross(normal, tangent) * w, and v grows down the picture, so
    // the bitangent should point against the v direction. With normal +z, tangent +x and v growing
    // toward -y, the cross product is +y, the dot is negative and w is 1. A mirrored mapping gets
    // -1.
    const float w = dot(cross(v.normal, t), tan_v[i]) > 0.0f ? -1.0f : 1.0f;
    v.tangent = {t.x, t.y, t.z, w};
  }
}

namespace {

// Accepts a normal of any length except zero and returns the new vertex's index. The tangent is a
// placeholder until generate_tangents replaces it.
uint32_t push(MeshData& mesh, Vec3 position, Vec3 normal, Vec2 uv) {
  mesh.vertices.push_back({position, normalize(normal), {1.0f, 0.0f, 0.0f, 1.0f}, uv});
  return static_cast<uint32_t>(mesh.vertices.size() - 1);
}

void triangle(MeshData& mesh, uint32_t a, uint32_t b, uint32_t c) {
  mesh.indices.insert(mesh.indices.end(), {a, b, c});
}

// Two triangles a-b-c, a-c-d of a quad given counter-clockwise.
void quad(MeshData& mesh, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  triangle(mesh, a, b, c);
  triangle(mesh, a, c, d);
}

// A grid of rows x columns points shown from both sides: a front copy whose
// normals follow the surface and a back copy with opposite normals and
// reversed winding. Row 0 is the bottom of the picture (v = 1), the last row
// its top; columns run along u. `front` decides which side counts as front:
// the normals of the front copy point along `front` (roughly).
void two_sided_grid(MeshData& mesh, const std::vector<std::vector<Vec3>>& points, float u0, float u1, Vec3 front) {
  // Needs at least two rows and two columns, all rows equally long, because the uv steps divide by
  // rows - 1 and cols - 1.
  const size_t rows = points.size();
  const size_t cols = points[0].size();
  std::vector<Vec3> normals(rows * cols);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      // Differences between the neighbours on both sides give a smooth normal. At the border the
      // index is clamped, so the point itself stands in for the missing neighbour.
      const Vec3 along = points[std::min(r + 1, rows - 1)][c] - points[r > 0 ? r - 1 : 0][c];
      const Vec3 across = points[r][std::min(c + 1, cols - 1)] - points[r][c > 0 ? c - 1 : 0];
      Vec3 n = normalize(cross(across, along));
      if (dot(n, front) < 0.0f) n = -n;
      normals[r * cols + c] = n;
    }
  }
  for (int side = 0; side < 2; ++side) {
    // The second copy gets vertices of its own because a vertex holds one normal; its indices
    // start rows * cols after the first copy's.
    const auto base = static_cast<uint32_t>(mesh.vertices.size());
    const float sign = side == 0 ? 1.0f : -1.0f;
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < cols; ++c) {
        const float u = u0 + (u1 - u0) * static_cast<float>(c) / static_cast<float>(cols - 1);
        // With three rows, v runs 1, 0.5, 0.
        const float v = 1.0f - static_cast<float>(r) / static_cast<float>(rows - 1);
        push(mesh, points[r][c], normals[r * cols + c] * sign, {u, v});
      }
    }
    for (size_t r = 0; r + 1 < rows; ++r) {
      for (size_t c = 0; c + 1 < cols; ++c) {
        const auto i = [&](size_t rr, size_t cc) { return base + static_cast<uint32_t>(rr * cols + cc); };
        // Choose the winding that is counter-clockwise seen from this copy's normal.
        const Vec3 geometric = cross(points[r][c + 1] - points[r][c], points[r + 1][c] - points[r][c]);
        // `sign` flips the normal for the back copy but not the geometric one, so the two copies
        // take opposite branches and end up with opposite winding.
        const bool ccw = dot(geometric, normals[r * cols + c] * sign) > 0.0f;
        if (ccw) {
          quad(mesh, i(r, c), i(r, c + 1), i(r + 1, c + 1), i(r + 1, c));
        } else {
          quad(mesh, i(r, c), i(r + 1, c), i(r + 1, c + 1), i(r, c + 1));
        }
      }
    }
  }
}

// One flat card: bottom row centre + half_v -+ half_u, top row centre - half_v -+ half_u.
void two_sided_card(MeshData& mesh, const LeafCard& card, float u0, float u1) {
  // half_v points down the picture, so this is the direction the grid's own cross product yields.
  // A card costs 8 vertices and 4 triangles over both sides.
  const Vec3 front = cross(card.half_v, card.half_u);
  two_sided_grid(mesh,
                 {{card.centre + card.half_v - card.half_u, card.centre + card.half_v + card.half_u},
                  {card.centre - card.half_v - card.half_u, card.centre - card.half_v + card.half_u}},
                 u0, u1, front);
}

// A chain of wood segments joined end to start, as one tube with a ring at
// every joint and a pointed tip.
void add_wood_chain(MeshData& mesh, const std::vector<WoodSegment>& chain, int sides) {
  // Needs a non-empty chain without zero-length pieces. A joint takes the end radius of the piece
  // before it, so `ra` matters only for the first piece.
  std::vector<Vec3> joints{chain[0].a};
  std::vector<float> radii{chain[0].ra};
  for (const WoodSegment& w : chain) {
    joints.push_back(w.b);
    radii.push_back(w.rb);
  }
  const size_t n = joints.size();
  // Bark texture: one repeat per unit of length, around the tube about one
  // repeat per unit of circumference.
  const float around = std::max(1.0f, std::round(2.0f * PI * radii[0]));
  Vec3 side = any_perpendicular(normalize(joints[1] - joints[0]));
  float v = 0.0f;
  std::vector<uint32_t> previous;
  for (size_t j = 0; j < n; ++j) {
    const Vec3 in = j > 0 ? normalize(joints[j] - joints[j - 1]) : normalize(joints[1] - joints[0]);
    const Vec3 out = j + 1 < n ? normalize(joints[j + 1] - joints[j]) : in;
    // At an inner joint the ring lies halfway between the two directions, like a mitre, so
    // neighbouring pieces share it without a gap. End joints use their single direction.
    const Vec3 axis = normalize(in + out);
    // Parallel transport of the ring's reference direction keeps the bark from twisting.
    side = normalize(side - axis * dot(side, axis));
    const Vec3 other = cross(axis, side);
    if (j > 0) v += length(joints[j] - joints[j - 1]);
    std::vector<uint32_t> ring;
    // One vertex more than there are sides: the last sits on the first but has u = `around`
    // instead of 0. Sharing them would squeeze the whole texture backwards into the last face.
    for (int s = 0; s <= sides; ++s) {
      const float a = 2.0f * PI * static_cast<float>(s) / static_cast<float>(sides);
      const Vec3 radial = side * std::cos(a) + other * std::sin(a);
      ring.push_back(push(mesh, joints[j] + radial * radii[j], radial,
                          {around * static_cast<float>(s) / static_cast<float>(sides), -v}));
    }
    if (!previous.empty()) {
      for (int s = 0; s < sides; ++s) {
        const auto k = static_cast<size_t>(s);
        // The angle grows counter-clockwise about the axis, so this order faces outward.
        quad(mesh, previous[k], previous[k + 1], ring[k + 1], ring[k]);
      }
    }
    previous = ring;
  }
  // The tip: a short cone, one apex vertex per face column so the uvs stay sane.
  const Vec3 axis = normalize(joints[n - 1] - joints[n - 2]);
  // The point lies one end radius beyond the last joint, so the tube is longer than its chain by
  // that much. `previous` still holds the last ring here.
  const Vec3 apex = joints[n - 1] + axis * radii[n - 1];
  for (int s = 0; s < sides; ++s) {
    const float u = around * (static_cast<float>(s) + 0.5f) / static_cast<float>(sides);
    const uint32_t tip = push(mesh, apex, axis, {u, -(v + radii[n - 1])});
    const auto k = static_cast<size_t>(s);
    triangle(mesh, previous[k], previous[k + 1], tip);
  }
}

}  // namespace

MeshData build_ground() {
  MeshData mesh;
  const int n = TERRAIN_CELLS;
  for (int j = 0; j <= n; ++j) {
    for (int i = 0; i <= n; ++i) {
      const Vec3 p = terrain_vertex(i, j);
      // Neighbour indices are clamped to the grid, so border vertices use a one-sided slope. The
      // cross product of the x and y steps points up.
      const Vec3 dx = terrain_vertex(std::min(i + 1, n), j) - terrain_vertex(std::max(i - 1, 0), j);
      const Vec3 dy = terrain_vertex(i, std::min(j + 1, n)) - terrain_vertex(i, std::max(j - 1, 0));
      // The ground texture repeats every two units, its top toward +y.
      push(mesh, p, cross(dx, dy), {p.x * 0.5f, -p.y * 0.5f});
    }
  }
  // Must match the order in which the loops above push vertices: rows of n + 1 points, i running
  // fastest.
  const auto at = [](int i, int j) { return static_cast<uint32_t>(j * (n + 1) + i); };
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      triangle(mesh, at(i, j), at(i + 1, j), at(i + 1, j + 1));
      triangle(mesh, at(i, j), at(i + 1, j + 1), at(i, j + 1));
    }
  }
  generate_tangents(mesh);
  return mesh;
}

// Joins consecutive segments into chains and builds one tube per chain, which saves the rings and
// tips that separate pieces would need. Only neighbours in the list are joined, so the order of
// tree.wood matters.
MeshData build_tree_wood(const TreeModel& tree) {
  MeshData mesh;
  std::vector<WoodSegment> chain;
  const auto flush = [&](size_t first) {
    if (chain.empty()) return;
    // Thickness decides the detail: 12 sides if the chain starts within the trunk pieces,
    // otherwise 7 for a start radius above 0.06 and 4 for thinner twigs.
    add_wood_chain(mesh, chain, first < tree.trunk_pieces ? 12 : (chain[0].ra > 0.06f ? 7 : 4));
    chain.clear();
  };
  size_t chain_start = 0;
  for (size_t k = 0; k < tree.wood.size(); ++k) {
    const WoodSegment& w = tree.wood[k];
    // Exact float comparison on purpose: a chain continues only if the new start is the very same
    // point as the last end. A slightly different point starts a new tube.
    const bool continues = !chain.empty() && chain.back().b.x == w.a.x && chain.back().b.y == w.a.y &&
                           chain.back().b.z == w.a.z;
    if (!continues) {
      // The old chain has to be flushed with its own start index before chain_start is
      // overwritten, as that index decides whether it counts as trunk.
      flush(chain_start);
      chain_start = k;
    }
    chain.push_back(w);
  }
  // The last chain has no successor to trigger its flush. For a tree without wood this does
  // nothing.
  flush(chain_start);
  generate_tangents(mesh);
  return mesh;
}

MeshData build_tree_leaves(const TreeModel& tree) {
  MeshData mesh;
  for (const LeafCard& card : tree.cards) {
    // Both leaf kinds share one picture: broadleaf takes the left half, u 0 to 0.5, other cards
    // the right half, 0.5 to 1.
    const float u0 = card.atlas == LeafAtlas::broadleaf ? 0.0f : 0.5f;
    two_sided_card(mesh, card, u0, u0 + 0.5f);
  }
  generate_tangents(mesh);
  return mesh;
}

// Samples a deformed sphere on a grid of latitude and longitude, 15 rows of 25 points. The last
// column repeats the first with a different u, so the texture closes at the seam.
MeshData build_rock(int variant) {
  MeshData mesh;
  const int lat_steps = 14;
  const int lon_steps = 24;
  const auto surface = [variant](float lon, float lat) {
    const Vec3 d{std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
    const Vec3 p = d * rock_radius(variant, d);
    return Vec3{p.x, p.y, p.z * ROCK_FLATTEN};
  };
  for (int a = 0; a <= lat_steps; ++a) {
    const float lat = -0.5f * PI + PI * static_cast<float>(a) / static_cast<float>(lat_steps);
    for (int o = 0; o <= lon_steps; ++o) {
      const float lon = 2.0f * PI * static_cast<float>(o) / static_cast<float>(lon_steps);
      const Vec3 p = surface(lon, lat);
      Vec3 n;
      // At a pole all longitudes meet in one point, so the step along longitude is nearly zero and
      // the cross product below would have no usable direction.
      if (a == 0 || a == lat_steps) {
        n = {0.0f, 0.0f, a == 0 ? -1.0f : 1.0f};
      } else {
        const float e = 0.01f;
        // The normal comes from small steps on the real surface, so it includes the bumps of
        // rock_radius and the flattening. Eastward cross northward points outward.
        n = cross(surface(lon + e, lat) - surface(lon - e, lat), surface(lon, lat + e) - surface(lon, lat - e));
      }
      push(mesh, p, n, {2.0f * static_cast<float>(o) / static_cast<float>(lon_steps),
                        1.0f - static_cast<float>(a) / static_cast<float>(lat_steps)});
    }
  }
  const auto at = [](int a, int o) { return static_cast<uint32_t>(a * (lon_steps + 1) + o); };
  for (int a = 0; a < lat_steps; ++a) {
    for (int o = 0; o < lon_steps; ++o) {
      // Counter-clockwise seen from outside: longitude grows eastward, latitude upward.
      if (a > 0) triangle(mesh, at(a, o), at(a, o + 1), at(a + 1, o + 1));
      // Each test drops the triangle that would collapse at a pole, where two of its corners
      // coincide: the first kind in the bottom row, this kind in the top row.
      if (a + 1 < lat_steps) triangle(mesh, at(a, o), at(a + 1, o + 1), at(a + 1, o));
    }
  }
  generate_tangents(mesh);
  return mesh;
}

MeshData build_log() {
  MeshData mesh;
  std::vector<WoodSegment> chain;
  const int pieces = 5;
  for (int k = 0; k < pieces; ++k) {
    // The log lies along x and is centred on the origin; piece 0 runs from -0.5 to -0.3 of
    // LOG_LENGTH.
    const float x0 = -0.5f * LOG_LENGTH + LOG_LENGTH * static_cast<float>(k) / pieces;
    const float x1 = -0.5f * LOG_LENGTH + LOG_LENGTH * static_cast<float>(k + 1) / pieces;
    chain.push_back({{x0, 0.0f, 0.0f}, {x1, 0.0f, 0.0f}, LOG_RADIUS, LOG_RADIUS});
  }
  // The log's tube narrows toward its far end, which closes in the tube's
  // short pointed tip like broken wood; the near end is a flat sawn disc.
  chain.back().rb = LOG_RADIUS * 0.85f;
  // The tip reaches 0.85 * LOG_RADIUS past the far end. The tube has no cap at its start, which
  // the disc below covers.
  add_wood_chain(mesh, chain, 14);
  const Vec3 centre{-0.5f * LOG_LENGTH, 0.0f, 0.0f};
  const uint32_t middle = push(mesh, centre, {-1.0f, 0.0f, 0.0f}, {0.5f, 0.5f});
  const int sides = 14;
  std::vector<uint32_t> rim;
  // The disc has its own rim vertices because its normals point along -x while the tube's point
  // outward; sharing them would round off the sawn edge.
  for (int s = 0; s <= sides; ++s) {
    const float a = 2.0f * PI * static_cast<float>(s) / sides;
    const Vec3 p = centre + Vec3{0.0f, std::cos(a), std::sin(a)} * LOG_RADIUS;
    rim.push_back(push(mesh, p, {-1.0f, 0.0f, 0.0f}, {0.5f + 0.5f * std::cos(a), 0.5f - 0.5f * std::sin(a)}));
  }
  for (int s = 0; s < sides; ++s) {
    const auto k = static_cast<size_t>(s);
    // The angle runs from +y to +z, counter-clockwise seen from +x. The disc is seen from -x, so
    // the rim is taken in reverse.
    triangle(mesh, middle, rim[k + 1], rim[k]);
  }
  generate_tangents(mesh);
  return mesh;
}

MeshData build_fern(int variant) {
  MeshData mesh;
  // The seed depends only on the variant. The order of the draws matters as well: an extra draw
  // inside the loop would change the fronds after it.
  Rng rng(0xfe2'0000ull + static_cast<uint64_t>(variant));
  const int fronds = variant == 0 ? 9 : 6;
  const float len = variant == 0 ? 0.55f : 0.62f;
  const float rise = variant == 0 ? 1.15f : 1.3f;  // start elevation, radians
  const float bend = variant == 0 ? 1.9f : 1.25f;  // elevation lost along the frond
  const float half_width = variant == 0 ? 0.11f : 0.1f;
  const int steps = 6;
  for (int f = 0; f < fronds; ++f) {
    // Fronds are spread evenly around the circle and then jittered. Nine fronds are 0.70 radians
    // apart, so jitter of up to 0.2 on both neighbours still leaves about 0.3 between them.
    const float azimuth = 2.0f * PI * static_cast<float>(f) / static_cast<float>(fronds) + rng.uniform(-0.2f, 0.2f);
    const float l = len * rng.uniform(0.8f, 1.15f);
    const Vec3 out{std::cos(azimuth), std::sin(azimuth), 0.0f};
    const Vec3 across{-std::sin(azimuth), std::cos(azimuth), 0.0f};
    std::vector<std::vector<Vec3>> points;
    Vec3 p{out.x * 0.03f, out.y * 0.03f, 0.01f};
    for (int s = 0; s <= steps; ++s) {
      const float t = static_cast<float>(s) / steps;
      // The frond climbs steeply and bends over. For variant 0 the first step rises at 1.15
      // radians and the last drawn one, at t = 5/6, descends at about -0.43.
      const float elevation = rise - bend * t;
      // The frond's blade tilts a little about its rachis.
      const Vec3 w = across * half_width + Vec3{0.0f, 0.0f, 0.02f};
      points.push_back({p - w, p + w});
      // The row is stored before moving on, so row 0 sits at the root and seven rows span six
      // steps; the advance after the last row is unused.
      p = p + (out * std::cos(elevation) + Vec3{0.0f, 0.0f, std::sin(elevation)}) * (l / steps);
    }
    two_sided_grid(mesh, points, 0.0f, 1.0f, {0.0f, 0.0f, 1.0f});
  }
  generate_tangents(mesh);
  return mesh;
}

MeshData build_grass(int variant) {
  MeshData mesh;
  Rng rng(0x62a'0000ull + static_cast<uint64_t>(variant));
  const int cards = variant == 0 ? 7 : 6;
  const float height = variant == 0 ? 0.3f : 0.36f;
  const float half_width = variant == 0 ? 0.2f : 0.18f;
  for (int c = 0; c < cards; ++c) {
    // Half a turn is enough, because a card is visible from both sides and one turned by PI would
    // lie in the same plane.
    const float azimuth = PI * static_cast<float>(c) / static_cast<float>(cards) + rng.uniform(-0.2f, 0.2f);
    const Vec3 along{std::cos(azimuth), std::sin(azimuth), 0.0f};
    const Vec3 lean = Vec3{-along.y, along.x, 0.0f} * rng.uniform(-0.1f, 0.1f);
    const Vec3 offset = Vec3{-along.y, along.x, 0.0f} * rng.uniform(-0.06f, 0.06f);
    std::vector<std::vector<Vec3>> points;
    for (int r = 0; r <= 2; ++r) {
      const float t = static_cast<float>(r) / 2.0f;
      // The square bends the blade instead of shearing it: the lean is 0, a quarter and full at
      // the three rows. The root is sunk 0.02 below the origin, so for variant 0 the heights are
      // -0.02, 0.13 and 0.28.
      const Vec3 centre = offset + lean * (t * t) + Vec3{0.0f, 0.0f, height * t - 0.02f};
      // Cards widen by a quarter toward the top, for variant 0 from a half width of 0.2 to 0.25.
      const float w = half_width * (1.0f + 0.25f * t);
      points.push_back({centre - along * w, centre + along * w});
    }
    two_sided_grid(mesh, points, 0.0f, 1.0f, Vec3{-along.y, along.x, 0.0f});
  }
  generate_tangents(mesh);
  return mesh;
}

}  // namespace forest
