#pragma once
#include <vulkan/vulkan.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct Device;

struct BlendInfo {
  VkBlendFactor src_color_blend_factor = VK_BLEND_FACTOR_ONE;
  VkBlendFactor dst_color_blend_factor = VK_BLEND_FACTOR_ZERO;
  VkBlendOp color_blend_op = VK_BLEND_OP_ADD;
  VkBlendFactor src_alpha_blend_factor = VK_BLEND_FACTOR_ONE;
  VkBlendFactor dst_alpha_blend_factor = VK_BLEND_FACTOR_ZERO;
  VkBlendOp alpha_blend_op = VK_BLEND_OP_ADD;
  VkColorComponentFlags color_write_mask = 0xF;
};

struct ColorAttachmentInfo {
  VkFormat format = VK_FORMAT_UNDEFINED;
  std::optional<BlendInfo> blend;
};

struct DepthTestInfo {
  VkFormat depth_attachment_format = VK_FORMAT_D32_SFLOAT;
  bool enable_depth_write = true;
  VkCompareOp depth_test_compare_op = VK_COMPARE_OP_LESS_OR_EQUAL;
  float min_depth_bounds = 0.0f;
  float max_depth_bounds = 1.0f;
};

struct RasterInfo {
  VkPolygonMode polygon_mode = VK_POLYGON_MODE_FILL;
  VkCullModeFlags face_culling = VK_CULL_MODE_BACK_BIT;
  VkFrontFace front_face_winding = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  bool depth_clamp_enable = false;
  bool rasterizer_discard_enable = false;
  bool depth_bias_enable = false;
  float depth_bias_constant_factor = 0.0f;
  float depth_bias_clamp = 0.0f;
  float depth_bias_slope_factor = 0.0f;
  float line_width = 1.0f;
};

struct GraphicsPipelineInfo {
  std::shared_ptr<Device> device;
  std::optional<std::filesystem::path> vertex_shader_path;
  std::optional<std::filesystem::path> fragment_shader_path;
  std::vector<ColorAttachmentInfo> color_attachments;
  std::optional<DepthTestInfo> depth_test;
  VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  bool primitive_restart_enable = false;
  RasterInfo raster;
  std::string entry_point = "main";
  uint32_t push_constant_size = 0;
  std::string name;
  // The record the stages' push-constant block holds, by its name in
  // shaders/gpu_types.h ("DrawPushConstants", a pipeline table's
  // PushBlock::type_name); empty: a block of any type that fits
  // push_constant_size. See check_shader_stage.
  std::string push_constant_type;
};

struct ComputePipelineInfo {
  std::shared_ptr<Device> device;
  std::filesystem::path shader_path;
  std::string entry_point = "main";
  uint32_t push_constant_size = 0;
  std::string name;
  std::string push_constant_type;  // as in GraphicsPipelineInfo
};

// What a pipeline expects of the modules of its stages, from its record.
struct ShaderExpectation {
  std::string_view pipeline;  // its debug name, for the message
  std::string_view entry_point;
  std::string_view push_constant_type;  // empty: any block of at most push_constant_size bytes
  uint32_t push_constant_size = 0;
};

// `path` when it names a regular file. Otherwise throws "[ERROR][<operation>]
// Shader file not found: <path>", and for a relative path also where it
// looked (the absolute path) and that the program reads its shaders
// relative to the working directory, the repository root.
std::filesystem::path find_shader_file(const std::filesystem::path& path, std::string_view operation);

// Reads a SPIR-V file into words. Throws "[ERROR][Pipeline::Pipeline()] Shader
// spirv path invalid" when it cannot be opened or is a directory, "... Failed
// to read entire shader spirv: ..." naming the file on a short read or a size
// that is not a positive multiple of 4.
std::vector<uint32_t> read_spirv(const std::filesystem::path& path);

// Checks what a driver relies on before it is handed a module: the SPIR-V
// magic number in this machine's byte order, a header of version 1.0 to 1.6
// with a non-zero id bound and schema 0, instructions whose word counts end
// exactly at the end of the file, OpCapability first and an OpEntryPoint.
// Throws "[ERROR][Pipeline::Pipeline()] Invalid shader spirv: <path>:
// <reason>". Every module a pipeline is built from passes through it.
void check_spirv(std::span<const uint32_t> words, const std::filesystem::path& path);

// Refuses, before Vulkan sees it, a module that is not the one a stage of a
// pipeline expects: one without an entry point of that name for `stage`,
// or whose push-constant block holds another record than the expected one
// or has another size (where no record is named: is larger than the
// range). A module without a block reads no push constants and passes.
// Throws "[ERROR][Pipeline::Pipeline()] Wrong shader module: <path>: <what
// it has>; the <pipeline> expects <what>". Returns whether the module has
// a push-constant block.
bool check_shader_stage(std::span<const uint32_t> words, const std::filesystem::path& path,
                        VkShaderStageFlagBits stage, const ShaderExpectation& expected);

// Refuses a pipeline whose record names a push-constant record that none of
// its modules (`paths`) declares: they are not the modules it was made for.
void check_push_constants_declared(bool declared, std::span<const std::filesystem::path> paths,
                                   const ShaderExpectation& expected);

struct Pipeline {
  std::shared_ptr<Device> device;
  VkPipelineLayout layout = VK_NULL_HANDLE;  // borrowed from the ResourceTable
  VkPipeline pipeline = VK_NULL_HANDLE;

  Pipeline() = default;
  explicit Pipeline(const GraphicsPipelineInfo& info);
  explicit Pipeline(const ComputePipelineInfo& info);
  Pipeline(Pipeline&& other) noexcept;
  Pipeline& operator=(Pipeline&& other) noexcept;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();
};

}  // namespace qm
