#version 460
// Cascade data from the frame's depth range (pair 0 of "depth limits"): the
// visible view distances [near, far] (distance = near plane / reversed depth,
// far limited to MAX_SHADOW_DISTANCE) are split in two with the practical
// scheme (a mix of the logarithmic and the uniform split). Each cascade gets
// an orthographic sun projection around the bounding sphere of its frustum
// slice, centre snapped to whole shadow texels so that the map does not
// shimmer as the camera moves. Occluders between the sun and the sphere are
// kept by the shadow pipelines' depth clamp. Each cascade also gets the
// region of its clip space that the points it shades can reach, so the
// shadow pass can skip what lies outside.
#include "depth_limits.glsl"
#include "esm.glsl"

layout(local_size_x = 1) in;

layout(push_constant, scalar) uniform Push { ShadowMatricesPushConstants pc; };

layout(buffer_reference, scalar, buffer_reference_align = 4) writeonly buffer CascadeDataOutRef {
  ShadowCascadeData cascades;
};

const float MAX_SHADOW_DISTANCE = 150.0;
// Range used when nothing but sky was drawn.
const float EMPTY_RANGE_FAR = 50.0;
const float SPLIT_LAMBDA = 0.75;
// Sphere radii are rounded up to this step, so small changes of the depth
// range do not change the texel size.
const float RADIUS_STEP = 0.25;

struct Sphere {
  vec3 centre;
  float radius;
};

// A shaded point reaches shadow texels this far (in texels) from where it
// lands: the blur radius, one more for the bilinear lookup, the normal offset
// of the lookup (1.5 texels) and a texel to spare.
const float RECEIVER_MARGIN_TEXELS = float(ESM_BLUR_RADIUS) + 4.0;

// Corners of the camera frustum between two view distances. The frustum is
// the projection's (narrowed while the camera zooms; the frustum vectors keep
// the unzoomed field of view).
void slice_corners(CameraInfo camera, float start, float end, out vec3 corners[8]) {
  for (int i = 0; i < 8; ++i) {
    float d = (i & 4) != 0 ? end : start;
    vec2 ndc = vec2((i & 1) != 0 ? 1.0 : -1.0, (i & 2) != 0 ? 1.0 : -1.0);
    vec4 near_corner = camera.inverse_projection * vec4(ndc, 1.0, 1.0);
    vec3 corner_ray = mat3(camera.inverse_view) * (near_corner.xyz / -near_corner.z);  // view distance 1
    corners[i] = camera.position + d * corner_ray;
  }
}

// Bounding sphere of the camera frustum between two view distances.
Sphere slice_bounds(CameraInfo camera, float start, float end) {
  vec3 corners[8];
  slice_corners(camera, start, end, corners);
  vec3 centre = vec3(0.0);
  for (int i = 0; i < 8; ++i) centre += corners[i];
  centre /= 8.0;
  float radius = 0.0;
  for (int i = 0; i < 8; ++i) radius = max(radius, distance(centre, corners[i]));
  return Sphere(centre, ceil(radius / RADIUS_STEP) * RADIUS_STEP);
}

// World to cascade clip space: x right and y down over the sphere's square
// (y flipped like the main projection, so front faces keep their winding),
// depth 0 at the sphere's sun-side end and 1 at the far end.
mat4 cascade_matrix(Sphere sphere, vec3 sun, out float texel_size) {
  vec3 up = abs(sun.z) < 0.999 ? vec3(0.0, 0.0, 1.0) : vec3(0.0, 1.0, 0.0);
  vec3 forward = -sun;
  vec3 right = normalize(cross(forward, up));
  vec3 camera_up = cross(right, forward);
  float r = sphere.radius;
  texel_size = 2.0 * r / float(CASCADE_SIZE);
  vec2 centre = vec2(dot(right, sphere.centre), dot(camera_up, sphere.centre));
  centre = floor(centre / texel_size) * texel_size;
  float centre_depth = dot(sun, sphere.centre);
  // Rows of the matrix; the constructor takes columns, hence the transpose.
  return transpose(mat4(vec4(right / r, -centre.x / r),
                        vec4(-camera_up / r, centre.y / r),
                        vec4(-sun / (2.0 * r), 0.5 + centre_depth / (2.0 * r)),
                        vec4(0.0, 0.0, 0.0, 1.0)));
}

// Area of the part of the rectangle (lo, hi) where dot(n, p) > d.
float area_beyond(vec2 lo, vec2 hi, vec2 n, float d) {
  vec2 box[4] = vec2[](lo, vec2(hi.x, lo.y), hi, vec2(lo.x, hi.y));
  vec2 clipped[8];
  int count = 0;
  for (int i = 0; i < 4; ++i) {
    vec2 a = box[i];
    vec2 b = box[(i + 1) % 4];
    float da = dot(n, a) - d;
    float db = dot(n, b) - d;
    if (da > 0.0) clipped[count++] = a;
    if ((da > 0.0) != (db > 0.0)) clipped[count++] = a + (b - a) * (da / (da - db));
  }
  float area = 0.0;
  for (int i = 0; i < count; ++i) {
    vec2 a = clipped[i];
    vec2 b = clipped[(i + 1) % count];
    area += a.x * b.y - b.x * a.y;
  }
  return 0.5 * abs(area);
}

// The receiver region of a cascade (cascade data, gpu_types.h): the
// rectangle around the frustum slice it shades in its clip space and the
// two edges of the slice's outline (the convex hull of its eight corners)
// that cut the most off the rectangle, all moved out by the receiver margin.
// A line that cuts nothing (an outline without area) lets everything pass.
void receiver_region(CameraInfo camera, float start, float end, mat4 cascade, out vec4 box, out vec3 edges[2]) {
  vec3 corners[8];
  slice_corners(camera, start, end, corners);
  vec2 p[8];
  vec2 lo = vec2(1e30);
  vec2 hi = vec2(-1e30);
  int first = 0;
  for (int i = 0; i < 8; ++i) {
    p[i] = (cascade * vec4(corners[i], 1.0)).xy;
    lo = min(lo, p[i]);
    hi = max(hi, p[i]);
    if (p[i].x < p[first].x || (p[i].x == p[first].x && p[i].y < p[first].y)) first = i;
  }
  float margin = RECEIVER_MARGIN_TEXELS * 2.0 / float(CASCADE_SIZE);
  box = vec4(lo - margin, hi + margin);

  const vec3 PASS_ALL = vec3(0.0, 0.0, 1e30);
  edges[0] = PASS_ALL;
  edges[1] = PASS_ALL;
  float best[2] = float[](0.0, 0.0);
  // Gift wrapping, counter-clockwise from the leftmost corner: the next
  // hull point has every corner on its left.
  int current = first;
  for (int step = 0; step < 8; ++step) {
    int next = current == 0 ? 1 : 0;
    for (int i = 0; i < 8; ++i) {
      vec2 e = p[next] - p[current];
      vec2 f = p[i] - p[current];
      float turn = e.x * f.y - e.y * f.x;
      if (turn < 0.0 || (turn == 0.0 && dot(f, f) > dot(e, e))) next = i;
    }
    vec2 e = p[next] - p[current];
    float len = length(e);
    if (len > 1e-6) {
      // Counter-clockwise outline: the outside lies to the right.
      vec2 n = vec2(e.y, -e.x) / len;
      float d = dot(n, p[current]);
      float cut = area_beyond(lo, hi, n, d);
      vec3 line = vec3(n, d + margin);
      if (cut > best[0]) {
        best[1] = best[0];
        edges[1] = edges[0];
        best[0] = cut;
        edges[0] = line;
      } else if (cut > best[1]) {
        best[1] = cut;
        edges[1] = line;
      }
    }
    current = next;
    if (current == first) break;
  }
}

void main() {
  CameraInfo camera = load_camera(pc.camera_info, pc.camera_slot);
  vec2 limits = DepthLimitsRef(pc.depth_limits).pairs[0];
  float near_plane = camera.projection[3][2];
  float start = near_plane;
  float end = EMPTY_RANGE_FAR;
  if (limits.x <= limits.y && limits.x > 0.0) {
    start = near_plane / limits.y;
    end = near_plane / limits.x;
  }
  end = min(end, MAX_SHADOW_DISTANCE);
  // The near cascade starts at the near plane at the earliest and at half the
  // range at the latest; when everything visible is nearer than twice the
  // near plane, it starts at the near plane.
  start = clamp(start, near_plane, max(end * 0.5, near_plane));
  float split = SPLIT_LAMBDA * start * sqrt(end / start) + (1.0 - SPLIT_LAMBDA) * 0.5 * (start + end);

  vec3 sun = normalize(pc.sun_direction);
  ShadowCascadeData data;
  float texel0;
  float texel1;
  Sphere sphere0 = slice_bounds(camera, start, split);
  Sphere sphere1 = slice_bounds(camera, split, end);
  data.view_projection[0] = cascade_matrix(sphere0, sun, texel0);
  data.view_projection[1] = cascade_matrix(sphere1, sun, texel1);
  data.split_distances = vec4(split, end, start, end);
  data.texel_and_depth_size = vec4(texel0, texel1, 2.0 * sphere0.radius, 2.0 * sphere1.radius);
  // Cascade 1 also shades points of the first slice that fall outside
  // cascade 0's lookup margin.
  vec3 edges0[2];
  vec3 edges1[2];
  receiver_region(camera, start, split, data.view_projection[0], data.receiver_regions[0], edges0);
  receiver_region(camera, start, end, data.view_projection[1], data.receiver_regions[1], edges1);
  data.receiver_edges = vec3[](edges0[0], edges0[1], edges1[0], edges1[1]);
  CascadeDataOutRef(pc.cascade_data).cascades = data;
}
