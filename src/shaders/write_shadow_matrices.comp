#version 460
// Cascade data from the frame's depth range (pair 0 of "depth limits"): the
// visible view distances [near, far] (distance = near plane / reversed depth,
// far limited to MAX_SHADOW_DISTANCE) are split in two with the practical
// scheme (a mix of the logarithmic and the uniform split). Each cascade gets
// an orthographic sun projection around the bounding sphere of its frustum
// slice, centre snapped to whole shadow texels so that the map does not
// shimmer as the camera moves. Occluders between the sun and the sphere are
// kept by the shadow pipelines' depth clamp.
#include "depth_limits.glsl"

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

// Bounding sphere of the camera frustum between two view distances. The
// frustum is the projection's (narrowed while the camera zooms; the frustum
// vectors keep the unzoomed field of view).
Sphere slice_bounds(CameraInfo camera, float start, float end) {
  vec3 corners[8];
  vec3 centre = vec3(0.0);
  for (int i = 0; i < 8; ++i) {
    float d = (i & 4) != 0 ? end : start;
    vec2 ndc = vec2((i & 1) != 0 ? 1.0 : -1.0, (i & 2) != 0 ? 1.0 : -1.0);
    vec4 near_corner = camera.inverse_projection * vec4(ndc, 1.0, 1.0);
    vec3 corner_ray = mat3(camera.inverse_view) * (near_corner.xyz / -near_corner.z);  // view distance 1
    corners[i] = camera.position + d * corner_ray;
    centre += corners[i];
  }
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
  texel_size = 2.0 * r / 2048.0;
  vec2 centre = vec2(dot(right, sphere.centre), dot(camera_up, sphere.centre));
  centre = floor(centre / texel_size) * texel_size;
  float centre_depth = dot(sun, sphere.centre);
  // Rows of the matrix; the constructor takes columns, hence the transpose.
  return transpose(mat4(vec4(right / r, -centre.x / r),
                        vec4(-camera_up / r, centre.y / r),
                        vec4(-sun / (2.0 * r), 0.5 + centre_depth / (2.0 * r)),
                        vec4(0.0, 0.0, 0.0, 1.0)));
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
  CascadeDataOutRef(pc.cascade_data).cascades = data;
}
