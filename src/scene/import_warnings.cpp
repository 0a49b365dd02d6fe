#include "scene/import_warnings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace qm {
namespace {

// Extensions whose absence leaves the picture as the file means it: the
// compressed and alternative data they describe comes with a plain fallback
// whenever they are not required, metadata, the default of a set of
// variants, and quantized attributes (the loader refuses every attribute it
// cannot read as floats).
bool keeps_the_picture(std::string_view name) {
  static constexpr std::array<std::string_view, 9> names = {
      "KHR_draco_mesh_compression", "EXT_meshopt_compression", "KHR_meshopt_compression",
      "KHR_texture_basisu",         "EXT_texture_webp",        "EXT_texture_avif",
      "KHR_xmp_json_ld",            "KHR_materials_variants",  "KHR_mesh_quantization"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string material_label(size_t m, const gltf::Material& material) {
  return material.name.empty() ? fmt::format("material {}", m) : fmt::format("material {} (\"{}\")", m, material.name);
}

void material_warnings(const std::string& file, size_t m, const gltf::Material& material,
                       std::vector<std::string>& out) {
  const std::string where = fmt::format("{}, {}", file, material_label(m, material));
  for (const std::string& name : material.extensions) {
    if (!keeps_the_picture(name)) out.push_back(fmt::format("{}: {} is not applied", where, name));
  }
  const auto coordinates = [&](const std::optional<gltf::TextureInfo>& info, const char* slot) {
    if (!info || info->tex_coord == 0) return;
    out.push_back(fmt::format("{}: its {} texture uses texture coordinate set {} (TEXCOORD_{}); only TEXCOORD_0 is "
                              "read",
                              where, slot, info->tex_coord, info->tex_coord));
  };
  coordinates(material.base_color_texture, "base colour");
  coordinates(material.normal_texture, "normal");
  if (material.alpha_mode == gltf::AlphaMode::blend) {
    out.push_back(fmt::format("{}: alphaMode BLEND is drawn opaque", where));
  }
}

}  // namespace

std::vector<std::string> import_warnings(const std::filesystem::path& path, const gltf::Asset& asset) {
  const std::string file = path.string();
  std::vector<std::string> out;
  for (size_t m = 0; m < asset.materials.size(); ++m) material_warnings(file, m, asset.materials[m], out);
  for (const std::string& name : asset.extensions_used) {
    const bool in_a_material = std::any_of(asset.materials.begin(), asset.materials.end(), [&](const gltf::Material& m) {
      return std::find(m.extensions.begin(), m.extensions.end(), name) != m.extensions.end();
    });
    if (!in_a_material && !keeps_the_picture(name)) {
      out.push_back(fmt::format("{}: extension {} is used by the file and not applied", file, name));
    }
  }
  return out;
}

}  // namespace qm
