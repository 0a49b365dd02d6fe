#pragma once
// The formats and ranges of the renderer's targets and the uses its barriers
// name, shared by the frame (renderer.cpp), its passes and the capture.
#include <vulkan/vulkan.h>

#include "core/barrier.h"
#include "core/command_buffer.h"
#include "renderer/render_math.h"

namespace qm {

constexpr VkFormat NORMALS_FORMAT = VK_FORMAT_R16_UINT;
constexpr VkFormat MOTION_FORMAT = VK_FORMAT_R16G16_SFLOAT;
constexpr VkFormat COLOUR_FORMAT = VK_FORMAT_R16G16B16A16_SFLOAT;
constexpr VkFormat DEPTH_FORMAT = VK_FORMAT_D32_SFLOAT;
constexpr VkExtent2D SHADOW_ATLAS_SIZE = {CASCADE_SIZE * CASCADE_COUNT, CASCADE_SIZE};

// The debug names of the frame's images; the pipeline table's rows name the
// images their programs read and write by them.
constexpr const char* SS_NORMALS_NAME = "ss normals";
constexpr const char* MOTION_VECTORS_NAME = "motion vectors";
constexpr const char* AMBIENT_OCCLUSION_NAME = "ambient occlusion";
constexpr const char* SSAO_NOISE_NAME = "ssao kernel noise";
constexpr const char* DEPTH_BUFFER_NAME = "depth buffer";
constexpr const char* SHADOWMAP_NAME = "shadowmap";
constexpr const char* ESM_TMP_SHADOWMAP_NAME = "esm tmp shadowmap";
constexpr const char* ESM_SHADOWMAP_NAME = "esm shadowmap";
constexpr const char* OFFSCREEN_NAME = "offscreen";
constexpr const char* FSR_TARGET_NAME = "fsr target";
constexpr const char* CAPTURE_IMAGE_NAME = "capture image";

constexpr ImageMipArraySlice DEPTH_SLICE{0, 1, 0, 1, VK_IMAGE_ASPECT_DEPTH_BIT};
constexpr ImageMipArraySlice CASCADE_LAYERS_SLICE{0, 1, 0, CASCADE_COUNT, VK_IMAGE_ASPECT_COLOR_BIT};

constexpr VkPipelineStageFlags2 COMPUTE = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
constexpr VkPipelineStageFlags2 FRAGMENT_TESTS =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
// The upscaler reads its inputs and writes its output in stages of its own
// choosing: the barriers around it name compute and every graphics stage.
constexpr VkPipelineStageFlags2 ANY_SHADER = COMPUTE | VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT;
constexpr VkAccessFlags2 DEPTH_READ_WRITE =
    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
constexpr VkAccessFlags2 SHADER_READ_WRITE = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;

// The uses of the frame's images that its barriers name.
// Every earlier command and its writes, the content discarded: the targets
// exist once and up to three frames run at a time.
constexpr Use DISCARDED{VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED};
constexpr Use COLOUR_ATTACHMENT{VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
// Both test stages: a clear happens in the early tests, the store in the
// late ones, and the equal test reads in both.
constexpr Use DEPTH_ATTACHMENT{FRAGMENT_TESTS, DEPTH_READ_WRITE, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL};
constexpr Use COMPUTE_READ{COMPUTE, VK_ACCESS_2_SHADER_READ_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
constexpr Use COMPUTE_STORAGE_WRITE{COMPUTE, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL};
constexpr Use COMPUTE_READ_WRITE{COMPUTE, SHADER_READ_WRITE, VK_IMAGE_LAYOUT_GENERAL};
constexpr Use ANY_SHADER_READ{ANY_SHADER, VK_ACCESS_2_SHADER_READ_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
constexpr Use TRANSFER_DESTINATION{VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL};
constexpr Use TRANSFER_SOURCE{VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL};

constexpr GlobalBarrier COMPUTE_TO_COMPUTE{.from = {COMPUTE, SHADER_READ_WRITE}, .to = {COMPUTE, SHADER_READ_WRITE}};

// The whole source (TRANSFER_SRC layout) onto the whole target (TRANSFER_DST
// layout), filtered linearly.
inline void blit_whole(CommandBuffer& cmd, ImageId source, VkExtent2D source_size, ImageId target,
                       VkExtent2D target_size) {
  BlitImageInfo blit;
  blit.src_image = source;
  blit.dst_image = target;
  blit.src_image_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  blit.dst_image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  blit.src_offsets[1] = {int32_t(source_size.width), int32_t(source_size.height), 1};
  blit.dst_offsets[1] = {int32_t(target_size.width), int32_t(target_size.height), 1};
  cmd.cmd_blit_image(blit);
}

}  // namespace qm
