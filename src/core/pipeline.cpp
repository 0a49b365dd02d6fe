/*
 * Builds Vulkan graphics and compute pipelines from description records and SPIR-V files, refusing
 * a module that does not fit its record before the driver sees it. Each constructor passes its
 * shader files through ShaderModules::add, which reads the words, checks their structure, compares
 * the reflected interface with the expectation and only then creates the module. After the last
 * stage the push-constant check looks at the stages together, and the layout is taken from the
 * device by push-constant size. The resulting object owns its VkPipeline alone and returns it to
 * the device for deferred destruction.
 */
#include "core/pipeline.h"

#include <fmt/format.h>
#include <spirv/unified1/spirv.hpp11>

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "core/check.h"
#include "core/device.h"
#include "core/spirv_reflection.h"

namespace qm {
namespace {

VkShaderModule create_shader_module(VkDevice device, const std::vector<uint32_t>& words) {
  VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // codeSize counts bytes while the vector counts 32-bit words, so a 5-word header alone would be
  // 20.
  module_info.codeSize = words.size() * 4;
  module_info.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  CORE::CHECK_VK_RESULT(vkCreateShaderModule(device, &module_info, nullptr, &module));
  return module;
}

// Keeps the `entry` pointer as it is, so the string behind it must live until the pipeline has
// been created.
VkPipelineShaderStageCreateInfo stage_info(VkShaderStageFlagBits stage, VkShaderModule module, const char* entry) {
  VkPipelineShaderStageCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  info.stage = stage;
  info.module = module;
  info.pName = entry;
  return info;
}

// Shader modules of one pipeline creation, destroyed when it is done (or
// failed), each checked against the pipeline's record first.
struct ShaderModules {
  VkDevice device;
  ShaderExpectation expected;
  std::vector<VkShaderModule> modules;
  std::vector<std::filesystem::path> paths;
  bool push_constants_declared = false;

  // The checks run before vkCreateShaderModule because the driver may assume valid SPIR-V. A throw
  // here leaves `modules` holding the earlier stages, which the destructor then releases.
  VkShaderModule add(const std::filesystem::path& path, VkShaderStageFlagBits stage) {
    const std::vector<uint32_t> words = read_spirv(path);
    check_spirv(words, path);
    // The call stands left of || on purpose: the other way round, a first stage with a push block
    // would short-circuit and leave the second stage unchecked.
    push_constants_declared = check_shader_stage(words, path, stage, expected) || push_constants_declared;
    paths.push_back(path);
    modules.push_back(create_shader_module(device, words));
    return modules.back();
  }
  // Call this after the last add: a block declared by a single stage is enough for the whole
  // pipeline.
  void check_push_constants() const { check_push_constants_declared(push_constants_declared, paths, expected); }
  ~ShaderModules() {
    for (VkShaderModule module : modules) vkDestroyShaderModule(device, module, nullptr);
  }
};

// "vertex", "fragment", "compute", ...: SPIR-V's execution models by the
// shader stages of their names.
std::string stage_name(uint32_t execution_model) {
  switch (spv::ExecutionModel(execution_model)) {
    case spv::ExecutionModel::Vertex: return "vertex";
    case spv::ExecutionModel::TessellationControl: return "tessellation control";
    case spv::ExecutionModel::TessellationEvaluation: return "tessellation evaluation";
    case spv::ExecutionModel::Geometry: return "geometry";
    case spv::ExecutionModel::Fragment: return "fragment";
    case spv::ExecutionModel::GLCompute: return "compute";
    case spv::ExecutionModel::TaskEXT: return "task";
    case spv::ExecutionModel::MeshEXT: return "mesh";
    // Models without a case are printed by number, so an error message can still list a kernel
    // entry point, as "execution model 6".
    default: return fmt::format("execution model {}", execution_model);
  }
}

// Every stage other than vertex and fragment maps to GLCompute. The constructors below pass only
// vertex, fragment and compute, so a new stage needs its own case here.
uint32_t execution_model_of(VkShaderStageFlagBits stage) {
  switch (stage) {
    case VK_SHADER_STAGE_VERTEX_BIT: return uint32_t(spv::ExecutionModel::Vertex);
    case VK_SHADER_STAGE_FRAGMENT_BIT: return uint32_t(spv::ExecutionModel::Fragment);
    default: return uint32_t(spv::ExecutionModel::GLCompute);
  }
}

// Words the expectation for error messages. With a type name the size is exact; without one it is
// an upper limit, and 0 means that no block is allowed.
std::string push_constants_text(std::string_view type, uint32_t size) {
  if (!type.empty()) return fmt::format("{} ({} bytes)", type, size);
  return size == 0 ? "no push constants" : fmt::format("a push-constant block of at most {} bytes", size);
}

[[noreturn]] void refuse_module(const std::filesystem::path& path, const std::string& found,
                                const ShaderExpectation& expected, const std::string& wanted) {
  throw std::runtime_error(fmt::format("[ERROR][Pipeline::Pipeline()] Wrong shader module: {}: {}; the {} expects {}",
                                       path.string(), found, expected.pipeline, wanted));
}

// A module may hold several entry points, even of the same name under different execution models,
// so name and model must match on the same entry. The others are collected only for the message,
// for example "main" (vertex), "main" (fragment).
void check_entry_point(const ReflectedModule& reflected, const std::filesystem::path& path,
                       VkShaderStageFlagBits stage, const ShaderExpectation& expected) {
  const uint32_t model = execution_model_of(stage);
  const std::string wanted = fmt::format("a {} shader \"{}\"", stage_name(model), expected.entry_point);
  std::string listed;
  for (const ReflectedModule::EntryPoint& entry : reflected.entry_points) {
    if (entry.name == expected.entry_point && entry.execution_model == model) return;
    listed += fmt::format("{}\"{}\" ({})", listed.empty() ? "" : ", ", entry.name, stage_name(entry.execution_model));
  }
  refuse_module(path, "its entry points are " + listed, expected, wanted);
}

void check_push_block(const ReflectedModule::PushBlock& block, const std::filesystem::path& path,
                      const ShaderExpectation& expected) {
  // A named type demands the same name and the same size; without a name the block only has to
  // fit. With an expected size of 64, a 48-byte block passes when no type is given but is refused
  // when one is, and 80 bytes fail either way.
  const bool fits = expected.push_constant_type.empty()
                        ? block.size <= expected.push_constant_size
                        : block.type_name == expected.push_constant_type && block.size == expected.push_constant_size;
  if (fits) return;
  // A module stripped of debug names reports an empty type name, which can never equal an expected
  // one. The message says so, because the size alone may look right.
  const std::string found =
      block.type_name.empty()
          ? fmt::format("its push-constant block holds an unnamed record ({} bytes; a module without debug names)",
                        block.size)
          : fmt::format("its push-constant block is {} ({} bytes)", block.type_name, block.size);
  refuse_module(path, found, expected, push_constants_text(expected.push_constant_type, expected.push_constant_size));
}

VkPipelineColorBlendAttachmentState blend_state(const ColorAttachmentInfo& attachment) {
  // An attachment without blending still needs a colour write mask, since Vulkan applies the mask
  // even when blendEnable is false. It then comes from the defaults of BlendInfo, while the
  // factors and operations have no effect.
  const BlendInfo blend = attachment.blend.value_or(BlendInfo{});
  VkPipelineColorBlendAttachmentState state{};
  state.blendEnable = attachment.blend.has_value();
  state.srcColorBlendFactor = blend.src_color_blend_factor;
  state.dstColorBlendFactor = blend.dst_color_blend_factor;
  state.colorBlendOp = blend.color_blend_op;
  state.srcAlphaBlendFactor = blend.src_alpha_blend_factor;
  state.dstAlphaBlendFactor = blend.dst_alpha_blend_factor;
  state.alphaBlendOp = blend.alpha_blend_op;
  state.colorWriteMask = blend.color_write_mask;
  return state;
}

}  // namespace

std::filesystem::path find_shader_file(const std::filesystem::path& path, std::string_view operation) {
  std::error_code error;
  // The error_code overload turns a failed query, such as a denied directory, into "not found"
  // instead of a filesystem_error. The path is returned unchanged, still relative if it was given
  // so.
  if (std::filesystem::is_regular_file(path, error)) return path;
  std::string message = fmt::format("[ERROR][{}] Shader file not found: {}", operation, path.string());
  // Only a relative path depends on the working directory, so only then does the message show
  // where the lookup ended up. If that path cannot be resolved, the given one is printed again.
  if (path.is_relative()) {
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    message += fmt::format(" (looked for {}: shader paths are relative to the working directory; start the "
                           "program from the repository root)",
                           error ? path.string() : absolute.lexically_normal().string());
  }
  throw std::runtime_error(message);
}

std::vector<uint32_t> read_spirv(const std::filesystem::path& path) {
  // Opening at the end lets tellg report the file size without a separate query.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::error_code error;
  // On some platforms a directory opens as a stream without error, hence the explicit test.
  if (!file.is_open() || std::filesystem::is_directory(path, error))
    throw std::runtime_error("[ERROR][Pipeline::Pipeline()] Shader spirv path invalid");
  const std::streamoff size = file.tellg();
  if (size < 0)
    throw std::runtime_error(fmt::format("[ERROR][Pipeline::Pipeline()] Failed to read entire shader spirv: {}",
                                         path.string()));
  // A module is a non-empty sequence of 32-bit words.
  if (size == 0 || size % 4 != 0)
    throw std::runtime_error(fmt::format(
        "[ERROR][Pipeline::Pipeline()] Failed to read entire shader spirv: size is not a positive multiple of 4 "
        "bytes: {} ({} bytes)",
        path.string(), size));
  // The stream still stands at the end from the size query; without the seek the read would get
  // nothing.
  file.seekg(0);
  std::vector<uint32_t> words(size_t(size) / 4, 0);
  file.read(reinterpret_cast<char*>(words.data()), size);
  // A read that comes up short, for instance because the file shrank after it was measured, sets
  // the fail state and ends here rather than returning zero-filled words.
  if (!file)
    throw std::runtime_error(fmt::format("[ERROR][Pipeline::Pipeline()] Failed to read entire shader spirv: {}",
                                         path.string()));
  return words;
}

// Returns whether the module declares a push-constant block. A missing block is no error at this
// point, because another stage of the same pipeline may declare it.
bool check_shader_stage(std::span<const uint32_t> words, const std::filesystem::path& path,
                        VkShaderStageFlagBits stage, const ShaderExpectation& expected) {
  const ReflectedModule reflected = reflect_spirv(words);
  check_entry_point(reflected, path, stage, expected);
  if (reflected.push_block) check_push_block(*reflected.push_block, path, expected);
  return reflected.push_block.has_value();
}

void check_push_constants_declared(bool declared, std::span<const std::filesystem::path> paths,
                                   const ShaderExpectation& expected) {
  // Only an expected type name makes a block mandatory. With a bare size the shaders may ignore
  // push constants, and a pipeline without any shader file has nothing to check.
  if (declared || expected.push_constant_type.empty() || paths.empty()) return;
  std::string files;
  for (const std::filesystem::path& path : paths) files += (files.empty() ? "" : " and ") + path.string();
  throw std::runtime_error(fmt::format(
      "[ERROR][Pipeline::Pipeline()] Wrong shader module: {}: {} no push-constant block; the {} expects {}", files,
      paths.size() == 1 ? "it has" : "they have", expected.pipeline,
      push_constants_text(expected.push_constant_type, expected.push_constant_size)));
}

void check_spirv(std::span<const uint32_t> words, const std::filesystem::path& path) {
  // Always throws, so each check below can rely on the ones before it.
  const auto refuse = [&](const std::string& reason) {
    throw std::runtime_error(
        fmt::format("[ERROR][Pipeline::Pipeline()] Invalid shader spirv: {}: {}", path.string(), reason));
  };
  constexpr uint32_t MAGIC = 0x07230203u;
  constexpr size_t HEADER_WORDS = 5;  // magic, version, generator, id bound, schema
  constexpr uint32_t OP_CAPABILITY = 17;
  constexpr uint32_t OP_ENTRY_POINT = 15;
  // Must come first: the checks after it read words 0 to 4 directly.
  if (words.size() < HEADER_WORDS) refuse(fmt::format("{} words, shorter than the 5-word header", words.size()));
  if (words[0] != MAGIC) {
    const bool swapped = words[0] == 0x03022307u;  // MAGIC with its bytes reversed
    refuse(fmt::format("magic number {:#010x} is not {:#010x}{}", words[0], MAGIC,
                       swapped ? " (the module's byte order is not this machine's)" : ""));
  }
  // Version 0x00MMmm00: Vulkan 1.3 takes SPIR-V 1.0 to 1.6.
  const uint32_t version = words[1];
  // Version 1.6 is 0x00010600, giving major 1 and minor 6. The mask in the test also requires the
  // top and bottom bytes to be zero.
  const uint32_t major = (version >> 16) & 0xFF;
  const uint32_t minor = (version >> 8) & 0xFF;
  if ((version & 0xFF0000FFu) != 0 || major != 1 || minor > 6) {
    refuse(fmt::format("version word {:#010x} is not SPIR-V 1.0 to 1.6", version));
  }
  if (words[3] == 0) refuse("the id bound is 0");
  if (words[4] != 0) refuse(fmt::format("schema word {:#x} is not 0", words[4]));

  // The instructions: each starts with its word count (high half) and
  // opcode (low half) and must end within the file.
  bool entry_point = false;
  // A module of just the header skips this loop and is refused below for having no entry point.
  for (size_t at = HEADER_WORDS; at < words.size();) {
    // The word 0x00020011, for example, is a two-word instruction with opcode 17, OpCapability.
    const uint32_t count = words[at] >> 16;
    const uint32_t opcode = words[at] & 0xFFFFu;
    // A count of 0 would never advance `at`, and the loop would not end.
    if (count == 0) refuse(fmt::format("the instruction at word {} has a word count of 0", at));
    // `at` is below words.size() here, so the subtraction cannot wrap. In a 10-word file an
    // instruction at word 8 may have 2 words, while 3 are refused.
    if (count > words.size() - at) {
      refuse(fmt::format("the instruction at word {} (opcode {}) has {} words, past the end of the file ({} words)",
                         at, opcode, count, words.size()));
    }
    if (at == HEADER_WORDS && opcode != OP_CAPABILITY) {
      refuse(fmt::format("the first instruction (opcode {}) is not OpCapability", opcode));
    }
    // Shows only that some entry point exists; its name and execution model are compared later, in
    // check_entry_point.
    entry_point = entry_point || opcode == OP_ENTRY_POINT;
    at += count;
  }
  if (!entry_point) refuse("no OpEntryPoint");
}

// Shader checks come first, so a wrong file fails before any Vulkan pipeline work. The create-info
// records point at one another and at local vectors, all of which must stay alive and unmoved
// until vkCreateGraphicsPipelines returns.
Pipeline::Pipeline(const GraphicsPipelineInfo& info) : device(info.device) {
  ShaderModules modules{device->device,
                        {info.name, info.entry_point, info.push_constant_type, info.push_constant_size}};
  std::vector<VkPipelineShaderStageCreateInfo> stages;
  for (const auto& [path, stage] : {std::pair{&info.vertex_shader_path, VK_SHADER_STAGE_VERTEX_BIT},
                                    std::pair{&info.fragment_shader_path, VK_SHADER_STAGE_FRAGMENT_BIT}}) {
    // Each path is optional, and a stage without one is left out, as in a depth-only pipeline with
    // no fragment shader. Both stages use the same entry point name.
    if (*path) stages.push_back(stage_info(stage, modules.add(**path, stage), info.entry_point.c_str()));
  }
  modules.check_push_constants();
  // The layout stays the device's property: this object stores the handle but never destroys it.
  layout = device->pipeline_layout(info.push_constant_size);

  // Left without bindings or attributes, so vertex shaders get no vertex attributes and must fetch
  // their data by other means, such as buffers indexed by vertex.
  VkPipelineVertexInputStateCreateInfo vertex_input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};

  VkPipelineInputAssemblyStateCreateInfo input_assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  input_assembly.topology = info.topology;
  input_assembly.primitiveRestartEnable = info.primitive_restart_enable;

  // Only the counts are fixed here. The rectangles themselves are dynamic state, which is why
  // their pointers may stay null.
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;

  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.depthClampEnable = info.raster.depth_clamp_enable;
  raster.rasterizerDiscardEnable = info.raster.rasterizer_discard_enable;
  raster.polygonMode = info.raster.polygon_mode;
  raster.cullMode = info.raster.face_culling;
  raster.frontFace = info.raster.front_face_winding;
  raster.depthBiasEnable = info.raster.depth_bias_enable;
  raster.depthBiasConstantFactor = info.raster.depth_bias_constant_factor;
  raster.depthBiasClamp = info.raster.depth_bias_clamp;
  raster.depthBiasSlopeFactor = info.raster.depth_bias_slope_factor;
  raster.lineWidth = info.raster.line_width;

  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  multisample.minSampleShading = 1.0f;

  VkPipelineDepthStencilStateCreateInfo depth_stencil{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  if (info.depth_test) {
    depth_stencil.depthTestEnable = VK_TRUE;
    depth_stencil.depthWriteEnable = info.depth_test->enable_depth_write;
    depth_stencil.depthCompareOp = info.depth_test->depth_test_compare_op;
    depth_stencil.minDepthBounds = info.depth_test->min_depth_bounds;
    depth_stencil.maxDepthBounds = info.depth_test->max_depth_bounds;
  } else {
    // Depth test and depth write stay off through zero initialisation, so these values have no
    // effect on drawing.
    depth_stencil.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    depth_stencil.minDepthBounds = 0.0f;
    depth_stencil.maxDepthBounds = 1.0f;
  }

  std::vector<VkPipelineColorBlendAttachmentState> blend_attachments;
  std::vector<VkFormat> color_formats;
  // One loop fills both vectors, which keeps the blend attachment count equal to the colour format
  // count, as Vulkan requires, and index i the same attachment in each.
  for (const ColorAttachmentInfo& attachment : info.color_attachments) {
    blend_attachments.push_back(blend_state(attachment));
    color_formats.push_back(attachment.format);
  }
  VkPipelineColorBlendStateCreateInfo color_blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  color_blend.logicOpEnable = VK_FALSE;
  color_blend.logicOp = VK_LOGIC_OP_CLEAR;
  color_blend.attachmentCount = uint32_t(blend_attachments.size());
  color_blend.pAttachments = blend_attachments.data();
  color_blend.blendConstants[0] = color_blend.blendConstants[1] = 1.0f;
  color_blend.blendConstants[2] = color_blend.blendConstants[3] = 1.0f;

  // Command buffers must set these before drawing. Because depth bias is dynamic, its three
  // factors come from vkCmdSetDepthBias and not from the raster state above; whether bias is
  // enabled remains fixed in the pipeline.
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                           VK_DYNAMIC_STATE_DEPTH_BIAS};
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = 3;
  dynamic.pDynamicStates = dynamic_states;

  // Stands in for a render pass: the pipeline is made for dynamic rendering, and its attachment
  // formats must match those of the rendering it is used in.
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.viewMask = 0;
  rendering.colorAttachmentCount = uint32_t(color_formats.size());
  rendering.pColorAttachmentFormats = color_formats.data();
  rendering.depthAttachmentFormat = info.depth_test ? info.depth_test->depth_attachment_format : VK_FORMAT_UNDEFINED;
  rendering.stencilAttachmentFormat = VK_FORMAT_UNDEFINED;

  VkGraphicsPipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
  pipeline_info.stageCount = uint32_t(stages.size());
  pipeline_info.pStages = stages.data();
  pipeline_info.pVertexInputState = &vertex_input;
  pipeline_info.pInputAssemblyState = &input_assembly;
  pipeline_info.pViewportState = &viewport;
  pipeline_info.pRasterizationState = &raster;
  pipeline_info.pMultisampleState = &multisample;
  pipeline_info.pDepthStencilState = &depth_stencil;
  pipeline_info.pColorBlendState = &color_blend;
  pipeline_info.pDynamicState = &dynamic;
  pipeline_info.layout = layout;
  pipeline_info.subpass = 0;
  pipeline_info.basePipelineIndex = 0;
  CORE::CHECK_VK_RESULT(vkCreateGraphicsPipelines(device->device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline));
  device->set_debug_name(VK_OBJECT_TYPE_PIPELINE, pipeline, info.name.c_str());
}

// Takes the same path as the graphics constructor with one mandatory stage, so here the
// push-constant check concerns that module alone.
Pipeline::Pipeline(const ComputePipelineInfo& info) : device(info.device) {
  ShaderModules modules{device->device,
                        {info.name, info.entry_point, info.push_constant_type, info.push_constant_size}};
  const VkShaderModule module = modules.add(info.shader_path, VK_SHADER_STAGE_COMPUTE_BIT);
  modules.check_push_constants();
  layout = device->pipeline_layout(info.push_constant_size);

  VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  pipeline_info.stage = stage_info(VK_SHADER_STAGE_COMPUTE_BIT, module, info.entry_point.c_str());
  pipeline_info.layout = layout;
  CORE::CHECK_VK_RESULT(vkCreateComputePipelines(device->device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline));
  device->set_debug_name(VK_OBJECT_TYPE_PIPELINE, pipeline, info.name.c_str());
}

// Clearing the source's pipeline handle makes its destructor do nothing; otherwise both objects
// would hand the same pipeline to the device.
Pipeline::Pipeline(Pipeline&& other) noexcept
    : device(std::move(other.device)), layout(other.layout), pipeline(other.pipeline) {
  other.layout = VK_NULL_HANDLE;
  other.pipeline = VK_NULL_HANDLE;
}

Pipeline& Pipeline::operator=(Pipeline&& other) noexcept {
  // Without this test a self-move would give up the object's own pipeline and end with null
  // handles.
  if (this == &other) return *this;
  // The old pipeline must go to the device that made it, so this comes before `device` is
  // replaced.
  if (pipeline) device->destroy_pipeline(pipeline);
  device = std::move(other.device);
  layout = other.layout;
  pipeline = other.pipeline;
  other.layout = VK_NULL_HANDLE;
  other.pipeline = VK_NULL_HANDLE;
  return *this;
}

// The device only queues the pipeline, so the object may go away while submitted work still uses
// it. A moved-from object has a null handle and skips this.
Pipeline::~Pipeline() {
  if (pipeline) device->destroy_pipeline(pipeline);
}

}  // namespace qm
