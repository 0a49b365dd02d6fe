/*
 * Builds CPU-side camera matrices and packed pixel values for shader tests, and moves buffers and
 * images between host memory and the device. The matrix helpers share one column-major layout,
 * element 4 * column + row, and make_camera_info combines them into a full camera record. Image
 * transfers go through a temporary host-visible buffer: filled_image copies it into a new image,
 * read_image copies an image out into one. Both record their barriers and copy through run, which
 * waits for the device, so the temporary buffer can be read or destroyed as soon as run returns.
 */
#include "shader_fixture.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "renderer/render_math.h"
#include "gpu_submit.h"
#include "validation.h"

namespace qm_shader_test {
namespace {

float dot(vec3 a, vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
vec3 cross(vec3 a, vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
vec3 scale(vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
// The vector must not be zero: the division by its length would yield infinities or NaN.
vec3 normalize(vec3 a) { return scale(a, 1.0f / std::sqrt(dot(a, a))); }

// Bytes per texel, from which read_image sizes its readback buffer. An unlisted format throws,
// because a guessed size could let the copy run past the end of that buffer.
uint32_t texel_size(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16_SFLOAT:
    case VK_FORMAT_R16_UNORM: return 2;
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_R16G16_SFLOAT: return 4;
    case VK_FORMAT_R16G16B16A16_SFLOAT: return 8;
    case VK_FORMAT_R32G32B32A32_SFLOAT: return 16;
    default: throw std::invalid_argument("texel_size: format not used by the tests");
  }
}

VkImageAspectFlags aspect_of(VkFormat format) {
  return format == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

}  // namespace

// The product applies b first and then a to a column vector, hence multiply(projection, view) for
// view-projection. The result starts at zero because the loop accumulates into it.
mat4 multiply(const mat4& a, const mat4& b) {
  mat4 r{};
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row)
      for (int k = 0; k < 4; ++k) r.m[4 * c + row] += a.m[4 * k + row] * b.m[4 * c + k];
  return r;
}

// Gauss-Jordan elimination with partial pivoting, in double precision.
mat4 inverse(const mat4& m) {
  double a[4][8];
  for (int row = 0; row < 4; ++row)
    for (int c = 0; c < 4; ++c) {
      // The column-major input is unpacked into a[row][column], with the identity in columns 4 to
      // 7. Row operations that turn the left half into the identity turn the right half into the
      // inverse.
      a[row][c] = m.m[4 * c + row];
      a[row][c + 4] = row == c ? 1.0 : 0.0;
    }
  for (int c = 0; c < 4; ++c) {
    // Picks the largest remaining entry of the column as the divisor. The projection from
    // make_camera_info needs this: its element at row 2, column 2 is 0, so without the swap with
    // row 3, which holds -1, the step would divide by zero.
    int pivot = c;
    for (int row = c + 1; row < 4; ++row)
      if (std::abs(a[row][c]) > std::abs(a[pivot][c])) pivot = row;
    for (int k = 0; k < 8; ++k) std::swap(a[c][k], a[pivot][k]);
    // The divisor is copied first because the loop overwrites a[c][c] when k reaches c. The factor
    // f below is copied for the same reason. A singular matrix gives a zero here and a result that
    // is not finite.
    const double p = a[c][c];
    for (int k = 0; k < 8; ++k) a[c][k] /= p;
    for (int row = 0; row < 4; ++row) {
      if (row == c) continue;
      const double f = a[row][c];
      for (int k = 0; k < 8; ++k) a[row][k] -= f * a[c][k];
    }
  }
  mat4 r{};
  for (int row = 0; row < 4; ++row)
    for (int c = 0; c < 4; ++c) r.m[4 * c + row] = float(a[row][c + 4]);
  return r;
}

// The vector is a column, and the result keeps its w: callers who want a projected position must
// divide by it themselves.
std::array<float, 4> transform(const mat4& m, std::array<float, 4> v) {
  std::array<float, 4> r{};
  for (int row = 0; row < 4; ++row)
    for (int c = 0; c < 4; ++c) r[row] += m.m[4 * c + row] * v[c];
  return r;
}

qm::gpu::CameraInfo make_camera_info(const TestCamera& camera, const mat4& previous_view_projection) {
  const vec3 up{0.0f, 0.0f, 1.0f};
  const vec3 f = normalize(camera.forward);
  // The right vector needs normalizing because f and up are generally not perpendicular; v is then
  // already of unit length. For f = (0, 1, 0) this gives s = (1, 0, 0) and v = (0, 0, 1). A
  // forward vector parallel to the z axis makes the cross product zero and is not usable.
  const vec3 s = normalize(cross(f, up));
  const vec3 v = cross(s, f);
  const vec3 e = camera.position;
  // Each group of four is a column, so the rows are s, v and -f with the translation last. The
  // camera position maps to the origin, and a point at distance d along f gets view z = -d.
  mat4 view{{s.x, v.x, -f.x, 0, s.y, v.y, -f.y, 0, s.z, v.z, -f.z, 0, -dot(s, e), -dot(v, e), dot(f, e), 1}};
  const float t = std::tan(camera.vertical_fov / 2.0f);
  const float g = 1.0f / t;
  mat4 projection{};
  // Clip w becomes -z, the distance d along f, and clip z is the constant near, so depth is near /
  // d: 1 at the near plane, 0.01 at d = 10 with near = 0.1, and towards 0 at infinity.
  projection.m[0] = g / camera.aspect;
  projection.m[5] = -g;
  projection.m[11] = -1.0f;
  projection.m[14] = camera.near;

  qm::gpu::CameraInfo info{};
  info.position = e;
  info.forward = f;
  const float frustum_t =
      camera.frustum_vector_fov > 0.0f ? std::tan(camera.frustum_vector_fov / 2.0f) : t;
  // At distance 1 along the unit forward vector, the half height of the view is frustum_t and the
  // half width is aspect times that, so forward plus or minus these vectors reaches the edges of
  // the view.
  info.frustum_right = scale(s, camera.aspect * frustum_t);
  info.frustum_down = scale(v, -frustum_t);  // toward the bottom of the screen
  info.view = view;
  info.inverse_view = inverse(view);
  info.projection = projection;
  info.inverse_projection = inverse(projection);
  info.jittered_projection = projection;
  info.inverse_jittered_projection = info.inverse_projection;
  info.view_projection = multiply(projection, view);
  info.inverse_view_projection = inverse(info.view_projection);
  info.previous_view_projection = previous_view_projection;
  info.jittered_view_projection = info.view_projection;
  return info;
}

uint16_t to_half(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  // Changes the exponent bias from 127 to 15, so 1.0f, stored with 127, becomes 15 and packs to
  // 0x3C00. Magnitudes below 2^-14 become zero with their sign kept; 65536 and above, like
  // infinity and NaN, become infinity.
  const int exponent = int((bits >> 23) & 0xFF) - 127 + 15;
  const uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent <= 0) return uint16_t(sign);  // the tests use no subnormals
  if (exponent >= 31) return uint16_t(sign | 0x7C00u);
  // The increment acts on the whole word so that a full mantissa carries into the exponent: a
  // value just under 2 goes from 0x3FFF to 0x4000, and 65520 goes from 0x7BFF to 0x7C00, infinity.
  uint32_t half = sign | (uint32_t(exponent) << 10) | (mantissa >> 13);
  if (mantissa & 0x1000u) ++half;  // round half up
  return uint16_t(half);
}

float from_half(uint16_t value) {
  const uint32_t sign = (uint32_t(value) & 0x8000u) << 16;
  const uint32_t exponent = (value >> 10) & 0x1Fu;
  const uint32_t mantissa = value & 0x3FFu;
  float magnitude;
  // Subnormals have no implicit leading one and count in steps of 2^-24. Normal values restore it
  // as 0x400: for 0x3C00 that is 1024 * 2^(15 - 25) = 1.
  if (exponent == 0) magnitude = std::ldexp(float(mantissa), -24);
  else if (exponent == 31) magnitude = mantissa ? NAN : INFINITY;
  else magnitude = std::ldexp(float(mantissa | 0x400u), int(exponent) - 25);
  uint32_t bits;
  std::memcpy(&bits, &magnitude, 4);
  // The sign is set in the bits rather than by multiplication, so negative zero survives too.
  bits |= sign;
  float result;
  std::memcpy(&result, &bits, 4);
  return result;
}

// Projects the normal onto the octahedron |x| + |y| + |z| = 1 and keeps x and y. The input need
// not have unit length but must not be zero.
uint16_t pack_normal(vec3 n) {
  n = scale(n, 1.0f / (std::abs(n.x) + std::abs(n.y) + std::abs(n.z)));
  float x = n.x, y = n.y;
  // The lower half is folded over the diagonals into the corners of the square. Zero counts as
  // positive: (0, 0, -1) goes to (1, 1), packed as 0xFFFF, where a sign of 0 would put it at the
  // centre with (0, 0, 1). Both lines read n, since x has already changed when y is computed.
  if (n.z < 0.0f) {
    x = (1.0f - std::abs(n.y)) * (n.x >= 0.0f ? 1.0f : -1.0f);
    y = (1.0f - std::abs(n.x)) * (n.y >= 0.0f ? 1.0f : -1.0f);
  }
  // Maps -1 to 0, 0 to 128 (127.5 rounded away from zero) and 1 to 255; x goes in the low byte and
  // y in the high byte.
  const auto quantise = [](float e) { return uint32_t(std::lround((e * 0.5f + 0.5f) * 255.0f)); };
  return uint16_t(quantise(x) | (quantise(y) << 8));
}

std::filesystem::path ShaderTest::program(const std::string& file) {
  return qm_test::source_dir() / "src" / "shaders" / "bin" / file;
}

void ShaderTest::run(const std::function<void(qm::CommandBuffer&)>& record) {
  qm_test::submit_and_wait(device, record);
  device->cleanup_resources();
}

qm::Pipeline ShaderTest::compute_pipeline(const std::string& file, uint32_t push_constant_size) {
  qm::ComputePipelineInfo info;
  info.device = device;
  info.shader_path = program(file);
  info.push_constant_size = push_constant_size;
  info.name = file;
  return qm::Pipeline(info);
}

// The larger of size and capacity is allocated, so a capacity below size has no effect. With size
// 0, data may be null; read_image uses that to get an empty buffer of a given capacity.
qm::BufferId ShaderTest::host_buffer(const void* data, size_t size, size_t capacity) {
  const size_t bytes = std::max(size, capacity);
  const qm::BufferId id = device->create_buffer({bytes, qm::MEMORY_HOST_ACCESS_RANDOM, "shader test buffer"});
  auto* host = static_cast<uint8_t*>(device->get_buffer_host_pointer(id));
  std::memset(host, 0, bytes);
  if (size) std::memcpy(host, data, size);
  return id;
}

qm::ImageId ShaderTest::filled_image(qm::ImageInfo info, const void* pixels, size_t size, VkImageLayout layout) {
  info.usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  info.aspect = aspect_of(info.format);
  if (info.name.empty()) info.name = "shader test image";
  const qm::ImageId image = device->create_image(info);
  const qm::BufferId staging = host_buffer(pixels, size);
  // Only mip level 0 is transitioned and filled, over all array layers.
  const qm::ImageMipArraySlice slice{0, 1, 0, info.array_layer_count, info.aspect};
  run([&](qm::CommandBuffer& cmd) {
    const qm::Use transfer_dst{VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL};
    // Starting from the undefined layout drops the old contents, which is fine for a new image
    // about to be overwritten.
    cmd.cmd_barrier({.image = image,
                     .slice = slice,
                     .from = {VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, VK_ACCESS_2_NONE, VK_IMAGE_LAYOUT_UNDEFINED},
                     .to = transfer_dst});
    qm::CopyBufferToImageInfo copy;
    copy.buffer = staging;
    copy.image = image;
    copy.image_slice = {0, 0, info.array_layer_count, info.aspect};
    copy.image_extent = info.extent;
    cmd.cmd_copy_buffer_to_image(copy);
    cmd.cmd_barrier({.image = image,
                     .slice = slice,
                     .from = transfer_dst,
                     .to = {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                            VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT, layout}});
  });
  device->destroy_buffer(staging);
  return image;
}

std::vector<uint8_t> ShaderTest::read_image(qm::ImageId id, VkImageLayout layout, VkPipelineStageFlags2 stages,
                                            VkAccessFlags2 access) {
  const qm::ImageInfo& info = device->info_image(id);
  // The buffer is tightly packed, which matches the copy region below: its row length and image
  // height stay 0, meaning rows and layers follow each other without padding.
  const size_t size =
      size_t(info.extent.width) * info.extent.height * info.array_layer_count * texel_size(info.format);
  const qm::BufferId readback = host_buffer(nullptr, 0, size);
  const VkImageAspectFlags aspect = aspect_of(info.format);
  const qm::ImageMipArraySlice slice{0, 1, 0, info.array_layer_count, aspect};
  const VkImage image = device->image_slot(id).image;
  const VkBuffer buffer = device->buffer_slot(readback).buffer;
  run([&](qm::CommandBuffer& cmd) {
    const qm::Use transfer_src{VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL};
    // Waits for the caller's writes before the copy reads. The layout must be the one the image is
    // really in, or its contents may be lost in the transition.
    cmd.cmd_barrier({.image = id, .slice = slice, .from = {stages, access, layout}, .to = transfer_src});
    VkBufferImageCopy region{};
    region.imageSubresource = {aspect, 0, 0, info.array_layer_count};
    region.imageExtent = info.extent;
    vkCmdCopyImageToBuffer(cmd.command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
    cmd.cmd_barrier({.image = id,
                     .slice = slice,
                     .from = transfer_src,
                     .to = {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                            VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT, layout}});
    // Waiting for the submission does not by itself make the copied bytes visible to the CPU; this
    // barrier hands the transfer write to host reads.
    cmd.cmd_barrier(qm::GlobalBarrier{.from = {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT},
                                      .to = {VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT}});
  });
  std::vector<uint8_t> bytes = read_buffer<uint8_t>(readback, size);
  device->destroy_buffer(readback);
  return bytes;
}

qm::SamplerId ShaderTest::linear_sampler() { return device->create_sampler(qm::linear_sampler_info()); }

// The renderer's at its start factor of 2: a mip bias of -2.
qm::SamplerId ShaderTest::repeat_sampler() { return device->create_sampler(qm::repeat_sampler_info(2.0f)); }

qm::SamplerId ShaderTest::no_mip_sampler() { return device->create_sampler(qm::no_mip_sampler_info()); }

}  // namespace qm_shader_test
