/*
 * Sizes, names and lookups for the glTF model types. Component width and component count are kept
 * apart so that the accessor reader can combine them and add matrix padding itself. Values outside
 * the known set fall through to a zero size or an "unknown" text, and the functions here hold no
 * state.
 */
#include "gltf/gltf.h"

namespace qm::gltf {

// Gives 0 for invalid, so a caller that divides by the result must rule that value out first.
uint32_t component_size(ComponentType type) {
  switch (type) {
    case ComponentType::byte:
    case ComponentType::unsigned_byte: return 1;
    case ComponentType::short_:
    case ComponentType::unsigned_short: return 2;
    case ComponentType::unsigned_int:
    case ComponentType::float_: return 4;
    case ComponentType::double_: return 8;
    case ComponentType::invalid: break;
  }
  return 0;
}

// Counts numbers, not bytes: mat2 gives 4 like vec4, though its columns may be padded in memory.
uint32_t component_count(AccessorType type) {
  switch (type) {
    case AccessorType::scalar: return 1;
    case AccessorType::vec2: return 2;
    case AccessorType::vec3: return 3;
    case AccessorType::vec4:
    case AccessorType::mat2: return 4;
    case AccessorType::mat3: return 9;
    case AccessorType::mat4: return 16;
    case AccessorType::invalid: break;
  }
  return 0;
}

std::string_view to_string(Error error) {
  switch (error) {
    case Error::none: return "none";
    case Error::invalid_json: return "invalid JSON";
    case Error::invalid_gltf: return "invalid glTF document";
    case Error::invalid_glb: return "invalid GLB container";
    case Error::missing_asset: return "missing asset member";
    case Error::unsupported_version: return "unsupported glTF version";
    case Error::missing_extension: return "required extension not supported";
    case Error::invalid_data_uri: return "invalid data URI";
  }
  return "unknown error";
}

std::string_view to_string(PrimitiveMode mode) {
  switch (mode) {
    case PrimitiveMode::points: return "POINTS";
    case PrimitiveMode::lines: return "LINES";
    case PrimitiveMode::line_loop: return "LINE_LOOP";
    case PrimitiveMode::line_strip: return "LINE_STRIP";
    case PrimitiveMode::triangles: return "TRIANGLES";
    case PrimitiveMode::triangle_strip: return "TRIANGLE_STRIP";
    case PrimitiveMode::triangle_fan: return "TRIANGLE_FAN";
  }
  return "unknown mode";
}

// Exact, case-sensitive match; the first hit wins. The pointer refers into attributes and dangles
// once that vector reallocates or the primitive goes away.
const Attribute* Primitive::find_attribute(std::string_view name) const {
  for (const Attribute& attribute : attributes) {
    if (attribute.name == name) return &attribute;
  }
  return nullptr;
}

}  // namespace qm::gltf
