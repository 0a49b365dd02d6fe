// The graphics programs in small real draws: the prepass and main shading
// pass over a two-instance quad (depth EQUAL must hold on every covered
// pixel), the packed normals, the motion vectors, how the ambient occlusion
// scales the light, the alpha test, and the
// shadow pass placing the quad in both cascades of the atlas.
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "shader_fixture.h"

namespace qm_shader_test {
namespace {

constexpr uint32_t SIZE = 64;
constexpr vec3 SUN{-0.46219581f, -0.53514016f, 0.70710677f};

// Two quads in the plane y = 0, facing -y (toward the camera at y = -3),
// drawn as one instanced primitive: instance 0 at x = -0.6, instance 1 at
// x = +0.6, both of half size.
struct QuadScene {
  qm::BufferId buffers[9];
  uint64_t scene_descriptor = 0;
  qm::BufferId indices;
};

class DrawTest : public ShaderTest {
 protected:
  qm::SamplerId repeat = repeat_sampler();
  qm::SamplerId linear = linear_sampler();
  qm::SamplerId no_mip = no_mip_sampler();
  TestCamera camera{{0.0f, -3.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, 0.1f, 1.2217305f, 1.0f};

  // The four texels of alpha_texture() across u, with alphas on both sides
  // of the cutoff (one half): where each texel's centre lies and whether the
  // alpha test keeps it.
  struct AlphaTexel {
    float u;
    uint8_t alpha;  // 0.25, 0.49, 0.51, 0.75
    bool kept;
  };
  static constexpr AlphaTexel ALPHA_TEXELS[] = {{0.125f, 64, false}, {0.375f, 125, false}, {0.625f, 130, true},
                                                {0.875f, 191, true}};

  qm::ImageId alpha_texture() {
    uint8_t texels[16];
    for (size_t i = 0; i < 4; ++i) {
      texels[4 * i] = texels[4 * i + 1] = texels[4 * i + 2] = 255;
      texels[4 * i + 3] = ALPHA_TEXELS[i].alpha;
    }
    qm::ImageInfo info;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {4, 1, 1};
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    return filled_image(info, texels, sizeof texels, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }

  // The two instances' object-to-world transforms (columns of 4 x 3).
  static std::vector<float> half_size_transforms() {
    return {0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f, -0.6f, 0, 0, 0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f, 0.6f, 0, 0};
  }

  // The world point at texture coordinate (u, 0.5) of the half-size quad
  // instance centred at x = `centre` (u runs along +x over one unit).
  static vec3 quad_point(float centre, float u) { return {centre + u - 0.5f, 0.0f, 0.0f}; }

  // The index of the pixel of a SIZE x SIZE frame that `camera` shows `p` in.
  size_t pixel_of(vec3 p) const {
    const auto clip = transform(make_camera_info(camera).view_projection, {p.x, p.y, p.z, 1.0f});
    const auto column = size_t((clip[0] / clip[3] * 0.5f + 0.5f) * float(SIZE));
    const auto row = size_t((clip[1] / clip[3] * 0.5f + 0.5f) * float(SIZE));
    return row * SIZE + column;
  }

  // `bounds`: the material's object-space sphere (radius 0: none known).
  QuadScene make_scene(uint32_t base_colour_image, qm::gpu::vec4 bounds = {},
                       const std::vector<float>& transforms = half_size_transforms()) {
    QuadScene s;
    const std::vector<uint32_t> indices{0, 1, 2, 0, 2, 3};
    const std::vector<float> positions{-1, 0, -1, 1, 0, -1, 1, 0, 1, -1, 0, 1};
    const std::vector<float> uvs{0, 1, 1, 1, 1, 0, 0, 0};
    const std::vector<float> normals{0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0};
    const std::vector<float> tangents{1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1};
    const qm::gpu::MeshDescriptor mesh{0, 0, 0, 0, 0, 0, 0};
    const qm::gpu::MaterialDescriptor material{bounds, base_colour_image, NO_IMAGE};
    const qm::BufferId meshes = host_buffer(&mesh, sizeof mesh);
    const qm::BufferId materials = host_buffer(&material, sizeof material);
    const qm::BufferId transform_buffer = host_buffer(transforms);
    const qm::BufferId position_buffer = host_buffer(positions);
    const qm::BufferId uv_buffer = host_buffer(uvs);
    const qm::BufferId normal_buffer = host_buffer(normals);
    const qm::BufferId tangent_buffer = host_buffer(tangents);
    s.indices = host_buffer(indices);
    const qm::gpu::SceneDescriptor descriptor{address(meshes),         address(materials),     address(transform_buffer),
                                              address(position_buffer), address(uv_buffer),    address(normal_buffer),
                                              address(tangent_buffer),  address(s.indices)};
    s.scene_descriptor = address(host_buffer(&descriptor, sizeof descriptor));
    return s;
  }

  qm::ImageId target(VkFormat format, VkImageUsageFlags usage) {
    const VkImageAspectFlags aspect =
        format == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    return device->create_image(
        qm::image_2d_info(format, {SIZE, SIZE}, usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, aspect, "draw test target"));
  }

  qm::Pipeline graphics(const char* vertex, const char* fragment, std::vector<VkFormat> colours,
                        qm::DepthTestInfo depth, bool clamp, uint32_t push_size) {
    qm::GraphicsPipelineInfo info;
    info.device = device;
    info.vertex_shader_path = program(vertex);
    info.fragment_shader_path = program(fragment);
    for (VkFormat f : colours) info.color_attachments.push_back({f, std::nullopt});
    info.depth_test = depth;
    info.raster.depth_clamp_enable = clamp;
    info.push_constant_size = push_size;
    info.name = fragment;
    return qm::Pipeline(info);
  }

  static void transition(qm::CommandBuffer& cmd, qm::ImageId image, VkImageLayout to, VkImageAspectFlags aspect,
                         VkPipelineStageFlags2 stages, VkAccessFlags2 access) {
    cmd.cmd_barrier({.image = image,
                     .slice = {0, 1, 0, 1, aspect},
                     .from = {VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, VK_ACCESS_2_NONE, VK_IMAGE_LAYOUT_UNDEFINED},
                     .to = {stages, access, to}});
  }

  static void draw_quads(qm::CommandBuffer& cmd, const QuadScene& scene) {
    cmd.cmd_set_index_buffer({scene.indices, 0, VK_INDEX_TYPE_UINT32});
    cmd.cmd_draw_indexed({6, 2, 0, 0, 0});
  }

  struct Frame {
    std::vector<float> depth;
    std::vector<uint16_t> normals;
    std::vector<uint16_t> colour;  // RGBA half floats
    std::vector<uint16_t> motion;  // RG half floats
  };

  // Prepass (optionally with the discard program) and main pass into fresh
  // targets, read back; "ambient occlusion" holds `occlusion` everywhere.
  Frame render(const QuadScene& scene, bool discard, const mat4& previous_view_projection,
               float occlusion = 1.0f) {
    const qm::gpu::CameraInfo camera_info = make_camera_info(camera, previous_view_projection);
    const qm::BufferId cameras = host_buffer(&camera_info, sizeof camera_info);
    qm::gpu::ShadowCascadeData cascades{};  // no cascade covers anything: the sun is unshadowed
    const qm::BufferId cascade_data = host_buffer(&cascades, sizeof cascades, 272);
    const std::vector<float> lights(100, 0.0f);
    const qm::BufferId light_buffer = host_buffer(lights);

    qm::ImageInfo ao_info;
    ao_info.format = VK_FORMAT_R16_SFLOAT;
    ao_info.extent = {SIZE, SIZE, 1};
    ao_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    const std::vector<uint16_t> ao_texels(SIZE * SIZE, to_half(occlusion));
    const qm::ImageId ao =
        filled_image(ao_info, ao_texels.data(), ao_texels.size() * 2, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    qm::ImageInfo esm_info;
    esm_info.format = VK_FORMAT_R16_UNORM;
    esm_info.extent = {2048, 2048, 1};
    esm_info.array_layer_count = 2;
    esm_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    const std::vector<uint16_t> far_depth(size_t(2048) * 2048 * 2, 0xFFFF);
    const qm::ImageId esm =
        filled_image(esm_info, far_depth.data(), far_depth.size() * 2, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);

    const qm::ImageId normals = target(VK_FORMAT_R16_UINT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    const qm::ImageId depth = target(VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    const qm::ImageId offscreen = target(VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    const qm::ImageId motion = target(VK_FORMAT_R16G16_SFLOAT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);

    qm::Pipeline prepass = graphics("prepass.vert.spv", discard ? "prepass_discard.frag.spv" : "prepass.frag.spv",
                                    {VK_FORMAT_R16_UINT}, {VK_FORMAT_D32_SFLOAT, true, VK_COMPARE_OP_GREATER},
                                    false, 96);
    qm::Pipeline main_pass = graphics("mesh_draw.vert.spv", "mesh_draw.frag.spv",
                                      {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16_SFLOAT},
                                      {VK_FORMAT_D32_SFLOAT, false, VK_COMPARE_OP_EQUAL}, false, 96);

    qm::gpu::DrawPushConstants push{};
    push.scene_descriptor = scene.scene_descriptor;
    push.camera_info = address(cameras);
    push.cascade_data = address(cascade_data);
    push.lights = address(light_buffer);
    push.ss_normals_image = normals.index;
    push.ambient_occlusion_image = ao.index;
    push.esm_shadowmap_image = esm.index;
    push.repeat_sampler = repeat.index;
    push.linear_sampler = linear.index;
    push.sun_direction = SUN;
    push.light_count = 8;

    const VkRect2D area{{0, 0}, {SIZE, SIZE}};
    constexpr VkAccessFlags2 depth_rw =
        VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    constexpr VkPipelineStageFlags2 depth_stages =
        VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
    run([&](qm::CommandBuffer& cmd) {
      for (qm::ImageId image : {normals, offscreen, motion})
        transition(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
      transition(cmd, depth, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT, depth_stages,
                 depth_rw);
      qm::RenderPassBeginInfo begin;
      begin.color_attachments = {{normals, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}};
      begin.depth_attachment = qm::RenderAttachmentInfo{depth, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL};
      begin.render_area = area;
      cmd.cmd_begin_renderpass(begin);
      cmd.cmd_bind_graphics_pipeline(prepass);
      cmd.cmd_push_constants(push);
      draw_quads(cmd, scene);
      cmd.cmd_end_renderpass();
      // The main pass tests against the prepass depth.
      cmd.cmd_barrier(qm::GlobalBarrier{.from = {depth_stages, depth_rw}, .to = {depth_stages, depth_rw}});

      qm::RenderPassBeginInfo main_begin;
      qm::RenderAttachmentInfo colour{offscreen, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
      colour.clear_value.color = {{0.00015f, 0.00015f, 0.00075f, 1.0f}};
      qm::RenderAttachmentInfo motion_attachment{motion, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
      motion_attachment.clear_value.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
      main_begin.color_attachments = {colour, motion_attachment};
      main_begin.depth_attachment = qm::RenderAttachmentInfo{depth, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                                                             VK_ATTACHMENT_LOAD_OP_LOAD};
      main_begin.render_area = area;
      cmd.cmd_begin_renderpass(main_begin);
      cmd.cmd_bind_graphics_pipeline(main_pass);
      cmd.cmd_push_constants(push);
      draw_quads(cmd, scene);
      cmd.cmd_end_renderpass();
    });
    constexpr VkPipelineStageFlags2 colour_stage = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    constexpr VkAccessFlags2 colour_write = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    Frame frame;
    frame.depth = read_image_as<float>(depth, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, depth_stages, depth_rw);
    frame.normals = read_image_as<uint16_t>(normals, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, colour_stage, colour_write);
    frame.colour = read_image_as<uint16_t>(offscreen, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, colour_stage, colour_write);
    frame.motion = read_image_as<uint16_t>(motion, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, colour_stage, colour_write);
    return frame;
  }

  // write_shadow_matrices over a camera whose depth range is view
  // distances 2 to 5 (or the given cascade data instead), then the shadow
  // pass (both cascades) into a fresh atlas. Returns the atlas depth and the
  // cascade data.
  std::pair<std::vector<float>, qm::gpu::ShadowCascadeData> shadow_atlas(
      const QuadScene& scene, bool discard, std::optional<qm::gpu::ShadowCascadeData> given = std::nullopt) {
    const qm::gpu::CameraInfo camera_info = make_camera_info(camera);
    const qm::BufferId cameras = host_buffer(&camera_info, sizeof camera_info);
    const std::vector<float> limits{0.1f / 5.0f, 0.1f / 2.0f};
    const qm::BufferId limits_buffer = host_buffer(limits);
    const qm::BufferId cascade_data = given ? host_buffer(&*given, sizeof *given, 272) : host_buffer(nullptr, 0, 272);
    qm::ImageInfo atlas_info;
    atlas_info.format = VK_FORMAT_D32_SFLOAT;
    atlas_info.extent = {4096, 2048, 1};
    atlas_info.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                       VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    atlas_info.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    atlas_info.name = "shadowmap";
    const qm::ImageId atlas = device->create_image(atlas_info);

    qm::Pipeline matrices = compute_pipeline("write_shadow_matrices.comp.spv", 48);
    qm::Pipeline shadow = graphics("shadow_pass.vert.spv",
                                   discard ? "shadow_pass_discard.frag.spv" : "shadow_pass.frag.spv", {},
                                   {VK_FORMAT_D32_SFLOAT, true, VK_COMPARE_OP_LESS_OR_EQUAL}, true, 32);
    constexpr VkAccessFlags2 depth_rw =
        VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    constexpr VkPipelineStageFlags2 depth_stages =
        VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
    run([&](qm::CommandBuffer& cmd) {
      const qm::gpu::ShadowMatricesPushConstants matrices_push{
          address(cameras), 0, 0, address(limits_buffer), address(cascade_data), SUN, 0};
      if (!given) {
        cmd.cmd_bind_compute_pipeline(matrices);
        cmd.cmd_push_constants(matrices_push);
        cmd.cmd_dispatch({1, 1, 1});
      }
      cmd.cmd_barrier(qm::GlobalBarrier{.from = {COMPUTE, VK_ACCESS_2_SHADER_WRITE_BIT},
                                        .to = {VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT}});
      // The fragment stage is in the destination scope as well: the discard
      // program reaches the bindless sampled-image array, which the
      // synchronization validation counts as a read of every image in it.
      transition(cmd, atlas, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT,
                 depth_stages | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, depth_rw | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
      qm::RenderPassBeginInfo begin;
      qm::RenderAttachmentInfo depth{atlas, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL};
      depth.clear_value.depthStencil = {1.0f, 0};
      begin.depth_attachment = depth;
      begin.render_area = {{0, 0}, {4096, 2048}};
      cmd.cmd_begin_renderpass(begin);
      cmd.cmd_bind_graphics_pipeline(shadow);
      for (uint32_t c = 0; c < 2; ++c) {
        cmd.cmd_set_viewport({2048.0f * float(c), 0.0f, 2048.0f, 2048.0f, 0.0f, 1.0f});
        const qm::gpu::ShadowPushConstants push{scene.scene_descriptor, address(cascade_data), 0, no_mip.index, c, 0};
        cmd.cmd_push_constants(push);
        draw_quads(cmd, scene);
      }
      cmd.cmd_end_renderpass();
      cmd.cmd_barrier(qm::GlobalBarrier{.from = {COMPUTE, VK_ACCESS_2_SHADER_WRITE_BIT},
                                        .to = {VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT}});
    });
    std::vector<float> atlas_depth =
        read_image_as<float>(atlas, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, depth_stages, depth_rw);
    return {atlas_depth, read_buffer<qm::gpu::ShadowCascadeData>(cascade_data, 1)[0]};
  }
};

// Where a world point lands in the atlas for cascade c: texel index and
// depth, or texel -1 when the cascade does not cover it.
std::pair<long, float> atlas_texel(const qm::gpu::ShadowCascadeData& data, uint32_t c, vec3 p) {
  const auto clip = transform(data.view_projection[c], {p.x, p.y, p.z, 1.0f});
  if (std::abs(clip[0]) > 0.99f || std::abs(clip[1]) > 0.99f) return {-1, 0.0f};
  const long x = long((clip[0] * 0.5f + 0.5f) * 2048.0f) + 2048 * long(c);
  const long y = long((clip[1] * 0.5f + 0.5f) * 2048.0f);
  return {y * 4096 + x, clip[2]};
}

vec3 unpack(uint16_t packed) {
  float x = float(packed & 0xFF) / 255.0f * 2.0f - 1.0f;
  float y = float(packed >> 8) / 255.0f * 2.0f - 1.0f;
  float z = 1.0f - std::abs(x) - std::abs(y);
  if (z < 0.0f) {
    const float ox = x;
    x = (1.0f - std::abs(y)) * (ox >= 0.0f ? 1.0f : -1.0f);
    y = (1.0f - std::abs(ox)) * (y >= 0.0f ? 1.0f : -1.0f);
  }
  const float length = std::sqrt(x * x + y * y + z * z);
  return {x / length, y / length, z / length};
}

TEST_F(DrawTest, MainPassShadesEveryPixelThePrepassCovered) {
  const QuadScene scene = make_scene(NO_IMAGE);
  const Frame frame = render(scene, false, {});
  size_t covered = 0;
  size_t left = 0;
  size_t right = 0;
  for (uint32_t y = 0; y < SIZE; ++y) {
    for (uint32_t x = 0; x < SIZE; ++x) {
      const size_t i = size_t(y) * SIZE + x;
      const float blue = from_half(frame.colour[4 * i + 2]);
      if (frame.depth[i] == 0.0f) {
        EXPECT_NEAR(blue, 0.00075f, 1e-5f) << x << ", " << y;  // clear colour
        continue;
      }
      ++covered;
      (x < SIZE / 2 ? left : right) += 1;
      // Depth of a plane 3 units in front: near / 3.
      EXPECT_NEAR(frame.depth[i], 0.1f / 3.0f, 1e-6f);
      // Shaded: lit by the ambient term and the sun at least.
      EXPECT_GT(from_half(frame.colour[4 * i]), 0.05f) << x << ", " << y;
      // The quad faces the camera: view-space normal +z.
      EXPECT_GT(unpack(frame.normals[i]).z, 0.99f) << x << ", " << y;
      // No previous frame: no motion.
      EXPECT_EQ(frame.motion[2 * i], 0);
      EXPECT_EQ(frame.motion[2 * i + 1], 0);
    }
  }
  // Both instances are drawn: each quad is 1 x 1 units at distance 3.
  EXPECT_GT(left, 100u);
  EXPECT_GT(right, 100u);
  EXPECT_LT(covered, size_t(SIZE) * SIZE / 2);
}

// Instances that stretch and shear their object space: the quad stays in the
// plane y = 0, so its normal must stay -y (toward the camera, view +z) however
// the transform's columns lean; the columns themselves would tilt it.
TEST_F(DrawTest, NormalsStayPerpendicularUnderShearAndStretch) {
  const struct {
    const char* label;
    std::vector<float> transforms;
  } cases[] = {
      {"y column leans along z",
       {0.5f, 0, 0, 0, 0.5f, 0.4f, 0, 0, 0.5f, -0.6f, 0, 0, 0.5f, 0, 0, 0, 0.5f, -0.4f, 0, 0, 0.5f, 0.6f, 0, 0}},
      {"stretched and leaning along x",
       {0.3f, 0, 0, 0.35f, 0.9f, 0, 0, 0, 0.6f, -0.6f, 0, 0, 0.6f, 0, 0, -0.3f, 0.2f, 0, 0, 0, 0.4f, 0.6f, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Frame frame = render(make_scene(NO_IMAGE, {}, c.transforms), false, {});
    size_t covered = 0;
    for (size_t i = 0; i < frame.depth.size(); ++i) {
      if (frame.depth[i] == 0.0f) continue;
      ++covered;
      ASSERT_GT(unpack(frame.normals[i]).z, 0.99f) << "pixel " << i;
    }
    EXPECT_GT(covered, 200u);
  }
}

TEST_F(DrawTest, MotionVectorsArePreviousMinusCurrentUv) {
  const QuadScene scene = make_scene(NO_IMAGE);
  // The previous camera stood 0.1 to the right: the quads appeared further
  // left then, by (g / aspect) * 0.1 / 3 in NDC, half that in UV.
  TestCamera previous = camera;
  previous.position.x += 0.1f;
  const mat4 previous_view_projection = make_camera_info(previous).view_projection;
  const Frame frame = render(scene, false, previous_view_projection);
  const float expected_u = -1.4281480f * 0.1f / 3.0f * 0.5f;
  size_t checked = 0;
  for (size_t i = 0; i < size_t(SIZE) * SIZE; ++i) {
    if (frame.depth[i] == 0.0f) continue;
    EXPECT_NEAR(from_half(frame.motion[2 * i]), expected_u, 2e-4f);
    EXPECT_NEAR(from_half(frame.motion[2 * i + 1]), 0.0f, 1e-4f);
    ++checked;
  }
  EXPECT_GT(checked, 200u);
}

// "ambient occlusion" holds the square of a pixel's unoccluded share. Under
// the sun, a crease (70 % of its hemisphere open) must read clearly darker
// than open ground, not only in its small ambient part; ground that is
// nearly open (98 %) keeps nearly all of its light.
TEST_F(DrawTest, OcclusionDarkensTheSunlitColourOfACreaseButHardlyOpenGround) {
  const QuadScene scene = make_scene(NO_IMAGE);
  const auto mean_red = [&](const Frame& frame) {
    float sum = 0.0f;
    size_t covered = 0;
    for (size_t i = 0; i < size_t(SIZE) * SIZE; ++i) {
      if (frame.depth[i] == 0.0f) continue;
      sum += from_half(frame.colour[4 * i]);
      ++covered;
    }
    EXPECT_GT(covered, 200u);
    return sum / float(covered);
  };
  const float open = mean_red(render(scene, false, {}, 1.0f));
  const struct {
    const char* name;
    float occlusion;
    float lowest_share, highest_share;  // of the unoccluded colour
  } cases[] = {
      {"crease", 0.49f, 0.0f, 0.8f},
      {"nearly open ground", 0.96f, 0.97f, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const float shaded = mean_red(render(scene, false, {}, c.occlusion));
    EXPECT_GE(shaded, c.lowest_share * open);
    EXPECT_LE(shaded, c.highest_share * open);
  }
}

TEST_F(DrawTest, DiscardProgramDropsTexelsBelowHalfAlpha) {
  const QuadScene scene = make_scene(alpha_texture().index);
  const Frame opaque = render(scene, false, {});
  const Frame tested = render(scene, true, {});
  size_t kept = 0;
  size_t dropped = 0;
  for (size_t i = 0; i < size_t(SIZE) * SIZE; ++i) {
    if (opaque.depth[i] == 0.0f) {
      EXPECT_EQ(tested.depth[i], 0.0f);
      continue;
    }
    (tested.depth[i] > 0.0f ? kept : dropped) += 1;
  }
  // The right half of each quad (u above one half) stays.
  EXPECT_GT(kept, 150u);
  EXPECT_GT(dropped, 150u);
  // Each texel's fate at the pixel nearest its centre, where the filtered
  // alpha is within an eighth of the step to the next texel of its own.
  for (float centre : {-0.6f, 0.6f}) {
    for (const AlphaTexel& texel : ALPHA_TEXELS) {
      const size_t pixel = pixel_of(quad_point(centre, texel.u));
      ASSERT_GT(opaque.depth[pixel], 0.0f) << "quad at " << centre << ", u " << texel.u;
      EXPECT_EQ(tested.depth[pixel] > 0.0f, texel.kept)
          << "quad at " << centre << ", alpha " << int(texel.alpha) << " / 255";
    }
  }
}

TEST_F(DrawTest, ShadowPassDrawsSunFacingQuadsIntoBothCascades) {
  const QuadScene scene = make_scene(NO_IMAGE);
  const auto [atlas, data] = shadow_atlas(scene, false);
  // The quads face -y, toward the sun: back-face culling must keep them.
  for (uint32_t c = 0; c < 2; ++c) {
    for (float x : {-0.6f, 0.6f}) {
      const auto [texel, depth] = atlas_texel(data, c, {x, 0.0f, 0.0f});
      ASSERT_GE(texel, 0) << "cascade " << c << " does not cover the quad at x = " << x;
      EXPECT_GT(depth, 0.0f);
      EXPECT_LT(depth, 1.0f);
      // Within the depth slope of one texel.
      EXPECT_NEAR(atlas[size_t(texel)], depth, 1e-3f) << "cascade " << c << ", x = " << x;
    }
  }
  // Away from the quads the atlas keeps its clear value.
  EXPECT_EQ(atlas[5], 1.0f);
  EXPECT_EQ(atlas[2048 + 5], 1.0f);
}

TEST_F(DrawTest, ShadowPassSkipsInstancesThatCannotReachTheReceiverRegion) {
  // The quad's own sphere: centre 0, radius sqrt 2 (object space), 0.707 in
  // the world at the instances' scale one half.
  const qm::gpu::vec4 quad_bounds{0.0f, 0.0f, 0.0f, std::sqrt(2.0f)};
  auto data = shadow_atlas(make_scene(NO_IMAGE, quad_bounds), false).second;
  for (uint32_t c = 0; c < 2; ++c) {
    // The real regions hold both quads, which the camera sees.
    for (float x : {-0.6f, 0.6f}) {
      const auto clip = transform(data.view_projection[c], {x, 0.0f, 0.0f, 1.0f});
      const qm::gpu::vec4& r = data.receiver_regions[c];
      EXPECT_TRUE(clip[0] > r.x && clip[0] < r.z && clip[1] > r.y && clip[1] < r.w) << c << ", " << x;
    }
  }
  // Shrink cascade 0's region to a speck on the far side of instance 0's
  // sphere from instance 1: instance 1's sphere cannot reach it.
  const auto c0 = transform(data.view_projection[0], {-0.6f, 0.0f, 0.0f, 1.0f});
  const auto c1 = transform(data.view_projection[0], {0.6f, 0.0f, 0.0f, 1.0f});
  const float radius = 2.0f * 0.5f * std::sqrt(2.0f) / data.texel_and_depth_size.z;
  const float dx = c1[0] - c0[0];
  const float dy = c1[1] - c0[1];
  const float length = std::sqrt(dx * dx + dy * dy);
  const float px = c0[0] - 0.7f * radius * dx / length;
  const float py = c0[1] - 0.7f * radius * dy / length;
  data.receiver_regions[0] = {px - 0.002f, py - 0.002f, px + 0.002f, py + 0.002f};
  data.receiver_regions[1] = {-2.0f, -2.0f, 2.0f, 2.0f};
  const auto drawn = [&](const std::vector<float>& atlas, uint32_t c, float x) {
    const auto [texel, depth] = atlas_texel(data, c, {x, 0.0f, 0.0f});
    EXPECT_GE(texel, 0);
    return texel >= 0 && atlas[size_t(texel)] < 1.0f;
  };
  const auto culled = shadow_atlas(make_scene(NO_IMAGE, quad_bounds), false, data).first;
  EXPECT_TRUE(drawn(culled, 0, -0.6f));
  EXPECT_FALSE(drawn(culled, 0, 0.6f));
  EXPECT_TRUE(drawn(culled, 1, -0.6f));
  EXPECT_TRUE(drawn(culled, 1, 0.6f));
  // Without bounds (radius 0) nothing is skipped.
  const auto unbounded = shadow_atlas(make_scene(NO_IMAGE), false, data).first;
  EXPECT_TRUE(drawn(unbounded, 0, 0.6f));
}

TEST_F(DrawTest, ShadowDiscardProgramDropsTexelsBelowHalfAlpha) {
  const QuadScene scene = make_scene(alpha_texture().index);
  const auto [atlas, data] = shadow_atlas(scene, true);
  for (uint32_t c = 0; c < 2; ++c) {
    for (float centre : {-0.6f, 0.6f}) {
      for (const AlphaTexel& texel : ALPHA_TEXELS) {
        const auto [index, depth] = atlas_texel(data, c, quad_point(centre, texel.u));
        ASSERT_GE(index, 0) << "cascade " << c << ", quad at " << centre << ", u " << texel.u;
        if (texel.kept) {
          EXPECT_NEAR(atlas[size_t(index)], depth, 1e-3f) << "cascade " << c << ", alpha " << int(texel.alpha);
        } else {
          EXPECT_EQ(atlas[size_t(index)], 1.0f) << "cascade " << c << ", alpha " << int(texel.alpha)
                                                << ": depth " << depth << " was written";
        }
      }
    }
  }
}

}  // namespace
}  // namespace qm_shader_test
