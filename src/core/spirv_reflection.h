#pragma once
// What a SPIR-V module offers the pipeline it goes into, read from its
// words: its entry points with their stages, and its push-constant block.
// The module must have passed check_spirv (core/pipeline.h); reading stops
// at an instruction whose word count is zero or runs past the module's end.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm {

struct ReflectedModule {
  struct EntryPoint {
    std::string name;
    uint32_t execution_model = 0;  // SPIR-V's: 0 vertex, 4 fragment, 5 compute, ...
  };
  struct PushBlock {
    // The record the block holds: for a block whose one member is a
    // structure (the shaders' "uniform Push { FogPushConstants pc; }"),
    // that structure's name, else the block's own; empty in a module
    // without debug names.
    std::string type_name;
    uint32_t size = 0;  // bytes: the end of its last member
  };
  std::vector<EntryPoint> entry_points;
  std::optional<PushBlock> push_block;  // the first PushConstant variable's
};

ReflectedModule reflect_spirv(std::span<const uint32_t> words);

}  // namespace qm
