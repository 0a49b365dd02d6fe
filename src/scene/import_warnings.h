#pragma once
// What the renderer draws differently from what a glTF file says, found at
// import: extensions the file uses that would change the picture and are not
// applied, texture references to a coordinate set other than TEXCOORD_0, and
// blended materials (drawn opaque).
#include <filesystem>
#include <string>
#include <vector>

#include "gltf/gltf.h"

namespace qm {

// One line per finding, each naming the file and, where it lies in one, the
// material: "scene.gltf, material 2 (\"Bark\"): KHR_texture_transform is not
// applied". An extension is named once: in the materials that hold it, or
// for the whole file when none does.
std::vector<std::string> import_warnings(const std::filesystem::path& path, const gltf::Asset& asset);

}  // namespace qm
