#pragma once
// What a table of pipelines says about each pipeline's shader programs: the
// stages with their SPIR-V files, the push-constant block, and the images the
// programs reach through descriptors and how. The renderer's table
// (renderer/pipeline_table.h) and the upscaler's (upscaler/upscaler_pipelines.h)
// are written in these records; the tests read them too (the validation
// filter's knowledge of the bindless accesses, the check that the build
// compiles exactly the tables' programs).
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <initializer_list>

namespace qm {

// One stage of a pipeline and the SPIR-V file it is built from.
struct ShaderFile {
  VkShaderStageFlagBits stage = VK_SHADER_STAGE_COMPUTE_BIT;
  const char* file = nullptr;  // null: no such stage
};

// The name of a type without its namespaces ("gpu::DrawPushConstants" ->
// "DrawPushConstants").
constexpr const char* unqualified(const char* name) {
  const char* last = name;
  for (const char* c = name; *c != '\0'; ++c)
    if (*c == ':') last = c + 1;
  return last;
}

// A push-constant block: its size and the name of its record in the header
// that both C++ and GLSL include (shaders/gpu_types.h,
// upscaler/shaders/upscaler_types.h), which is also the block's type name in
// the SPIR-V.
struct PushBlock {
  uint32_t size = 0;
  const char* type_name = nullptr;
};
#define QM_PUSH_BLOCK(type) ::qm::PushBlock{uint32_t(sizeof(type)), ::qm::unqualified(#type)}

// How a program uses an image it reaches through a descriptor.
enum class ImageUse : uint32_t { sampled, storage_read, storage_write, storage_read_write };

struct ImageAccess {
  const char* image = nullptr;  // the image's debug name
  ImageUse use = ImageUse::sampled;
};

// A short list of image accesses, written inline in a table row.
struct ImageAccesses {
  static constexpr uint32_t CAPACITY = 10;  // the upscaler's prepare pass binds ten
  std::array<ImageAccess, CAPACITY> items{};
  uint32_t count = 0;

  constexpr ImageAccesses() = default;
  constexpr ImageAccesses(std::initializer_list<ImageAccess> list) {
    for (const ImageAccess& access : list) items.at(count++) = access;
  }
  constexpr const ImageAccess* begin() const { return items.data(); }
  constexpr const ImageAccess* end() const { return items.data() + count; }
  constexpr uint32_t size() const { return count; }
  constexpr const ImageAccess& operator[](uint32_t i) const { return items[i]; }
};

}  // namespace qm
