// SceneLoader::upload_scene: the one-time move of the loaded scene onto the
// GPU. Every submission is followed by a full device wait, so the uploads
// never overlap and the staging buffers are reclaimed right away.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/command_buffer.h"
#include "core/device.h"
#include "scene/bounds.h"
#include "scene/scene_loader.h"
#include "shaders/constants.h"

namespace qm {
namespace {

void submit_alone(Device& device, const CommandBuffer& cb) {
  const VkCommandBuffer handle = cb.get_recorded_command_buffer();
  device.submit(SubmitInfo{.command_buffers = {&handle, 1}});
}

void wait_and_clean(Device& device) {
  device.wait_idle();
  device.cleanup_resources();
}

uint32_t copy_size(uint64_t size, const std::string& name) {
  if (size > std::numeric_limits<uint32_t>::max()) {
    throw std::runtime_error(
        fmt::format("[ERROR][SceneLoader::upload_scene()] {} is too large for one copy ({} bytes)", name, size));
  }
  return uint32_t(size);
}

// One upload unit: the device buffer `name` (its id stored in `target`)
// filled from `contents` through a staging buffer in its own submission.
// `contents` is emptied once the staging buffer is destroyed. An empty list
// is uploaded as one zeroed element: a valid scene may have nothing to draw
// (no primitive, or no node that shows one), and its buffers still need to
// exist for their device addresses; no draw reads that element.
template <typename Element>
void upload_unit(const std::shared_ptr<Device>& device, BufferId& target, std::vector<Element>& contents,
                 const std::string& name) {
  if (contents.empty()) contents.resize(1);
  const uint64_t size = uint64_t(contents.size()) * sizeof(Element);
  target = device->create_buffer(BufferInfo{.size = size, .memory_flags = 0, .name = name});
  const BufferId staging = device->create_buffer(
      BufferInfo{.size = size, .memory_flags = MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, .name = name + " staging"});
  std::memcpy(device->get_buffer_host_pointer(staging), contents.data(), size);
  CommandBuffer cb(device);
  cb.begin();
  cb.cmd_copy_buffer(CopyBufferInfo{.src_buffer = staging, .src_offset = 0, .dst_buffer = target,
                                    .dst_offset = 0, .size = copy_size(size, name)});
  cb.end();
  submit_alone(*device, cb);
  device->destroy_buffer(staging);
  contents = {};
  wait_and_clean(*device);
}

uint32_t image_slot(const Scene& scene, const std::optional<uint32_t>& texture) {
  return texture ? scene.textures.at(*texture).image_id.value().index : NO_IMAGE;
}

// Per material, the positions of every primitive drawn with it, each in its
// own object space; one more list after the scene's materials for the
// primitives without one (the default material's record). Empty for a
// material no primitive uses.
std::vector<std::vector<gpu::vec3>> material_points(const Scene& scene, const std::vector<gpu::vec3>& positions) {
  std::vector<std::vector<gpu::vec3>> points(scene.materials.size() + 1);
  for (const ScenePrimitive& primitive : scene.primitives) {
    if (!primitive.geometry) continue;
    std::vector<gpu::vec3>& list = points.at(primitive.material.value_or(scene.materials.size()));
    const PrimitiveGeometry& geometry = *primitive.geometry;
    for (uint32_t v = 0; v < geometry.vertex_count; ++v) list.push_back(positions.at(size_t(geometry.first_position) + v));
  }
  return points;
}

gpu::MeshDescriptor mesh_descriptor(const PrimitiveGeometry& geometry, uint32_t material) {
  return gpu::MeshDescriptor{.first_transform = geometry.first_transform,
                             .first_position = geometry.first_position,
                             .first_uv = geometry.first_uv,
                             .first_tangent = geometry.first_tangent,
                             .first_normal = geometry.first_normal,
                             .first_index = geometry.first_index,
                             .material = material};
}

// Each mesh's mirroring instances after the others, in their order.
void sort_mirrored_last(Scene& scene) {
  for (SceneMesh& mesh : scene.meshes) {
    auto& list = mesh.instance_transforms;
    const auto first_mirrored = std::stable_partition(list.begin(), list.end(), [](const Transform4x3& t) {
      return !mirrors(t);
    });
    mesh.mirrored_instance_count = uint32_t(list.end() - first_mirrored);
  }
}

}  // namespace

void SceneLoader::upload_scene(Scene& scene) {
  std::vector<gpu::vec4> bounds;
  for (const std::vector<gpu::vec3>& points : material_points(scene, positions)) {
    bounds.push_back(smallest_enclosing_sphere(points));
  }
  // Only the first imported file's tree is walked.
  scene.compute_instance_transforms(scene.assets.at(0).root, IDENTITY_TRANSFORM);
  sort_mirrored_last(scene);
  scene.bounds = world_bounds(scene);
  add_variants(scene);

  upload_unit(device, scene.indices_buffer, indices, "gpu_mesh_indices");
  upload_unit(device, scene.positions_buffer, positions, "gpu_mesh_positions");
  upload_unit(device, scene.uvs_buffer, uvs, "gpu_mesh_uvs");
  upload_unit(device, scene.tangents_buffer, tangents, "gpu_mesh_tangents");
  upload_unit(device, scene.normals_buffer, normals, "gpu_mesh_normals");

  // A primitive without a material uses the glTF default material (white,
  // no textures): one record after the scene's own materials, there when a
  // primitive needs it or the scene has no material at all.
  const auto default_material = uint32_t(scene.materials.size());
  const bool needs_default_material =
      scene.materials.empty() || std::any_of(scene.primitives.begin(), scene.primitives.end(),
                                             [](const ScenePrimitive& p) { return !p.material; });

  std::vector<Transform4x3> transforms;
  std::vector<gpu::MeshDescriptor> descriptors;
  for (const SceneMesh& mesh : scene.meshes) {
    for (uint32_t j = 0; j < mesh.primitive_count; ++j) {
      ScenePrimitive& primitive = scene.primitives.at(mesh.primitives.at(j));
      PrimitiveGeometry& geometry = primitive.geometry.value();
      geometry.first_transform = uint32_t(transforms.size());
      descriptors.push_back(mesh_descriptor(geometry, primitive.material.value_or(default_material)));
    }
    transforms.insert(transforms.end(), mesh.instance_transforms.begin(), mesh.instance_transforms.end());
  }
  // The variants' descriptors follow: the mirrored instances start after
  // their mesh's others.
  for (PrimitiveVariant& variant : scene.variants) {
    const ScenePrimitive& primitive = scene.primitives.at(variant.primitive);
    variant.geometry.first_transform = primitive.geometry.value().first_transform + variant.first_instance;
    descriptors.push_back(mesh_descriptor(variant.geometry, primitive.material.value_or(default_material)));
  }
  upload_unit(device, scene.transforms_buffer, transforms, "gpu_mesh_transforms");
  upload_unit(device, scene.mesh_descriptors_buffer, descriptors, "gpu_mesh_descriptors");

  {
    CommandBuffer cb(device);
    cb.begin();
    record_texture_uploads(cb);
    // The images now belong to the scene (image_id); the loader keeps only
    // the staging buffers, destroyed once the copies are submitted.
    const std::vector<PendingTextureUpload> uploads = std::move(pending_textures);
    pending_textures.clear();
    cb.end();
    submit_alone(*device, cb);
    for (const PendingTextureUpload& upload : uploads) device->destroy_buffer(upload.staging);
    wait_and_clean(*device);
  }

  // Every material's record is written: the smallest sphere around its
  // primitives' vertices, the image slots of its loaded textures,
  // 0xFFFFFFFF where it has none (as in the default material's record).
  {
    const size_t records_count = scene.materials.size() + (needs_default_material ? 1 : 0);
    const uint64_t size = uint64_t(records_count) * sizeof(gpu::MaterialDescriptor);
    scene.materials_buffer =
        device->create_buffer(BufferInfo{.size = size, .memory_flags = 0, .name = "gpu_materials_descriptor"});
    CommandBuffer cb(device);
    cb.begin();
    const BufferId staging = device->create_buffer(
        BufferInfo{.size = size, .memory_flags = MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, .name = "gpu materials update"});
    auto* records = static_cast<std::byte*>(device->get_buffer_host_pointer(staging));
    for (size_t m = 0; m < records_count; ++m) {
      static const SceneMaterial default_record{};
      const SceneMaterial& material = m < scene.materials.size() ? scene.materials[m] : default_record;
      const gpu::MaterialDescriptor record{.bounds = bounds[m],
                                           .base_colour_image = image_slot(scene, material.base_colour_texture),
                                           .normal_image = image_slot(scene, material.normal_texture)};
      std::memcpy(records + m * sizeof(record), &record, sizeof(record));
    }
    cb.cmd_copy_buffer(CopyBufferInfo{.src_buffer = staging, .src_offset = 0, .dst_buffer = scene.materials_buffer,
                                      .dst_offset = 0, .size = copy_size(size, "gpu_materials_descriptor")});
    cb.end();
    submit_alone(*device, cb);
    device->destroy_buffer(staging);
    wait_and_clean(*device);
  }

  {
    CommandBuffer cb(device);
    cb.begin();
    constexpr uint64_t size = sizeof(gpu::SceneDescriptor);
    scene.scene_descriptor_buffer =
        device->create_buffer(BufferInfo{.size = size, .memory_flags = 0, .name = "gpu_scene_descriptor"});
    const BufferId staging = device->create_buffer(BufferInfo{
        .size = size, .memory_flags = MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, .name = "gpu_scene_descriptor staging"});
    const gpu::SceneDescriptor descriptor{
        .mesh_descriptors = device->get_buffer_device_address(scene.mesh_descriptors_buffer),
        .materials = device->get_buffer_device_address(scene.materials_buffer),
        .transforms = device->get_buffer_device_address(scene.transforms_buffer),
        .positions = device->get_buffer_device_address(scene.positions_buffer),
        .uvs = device->get_buffer_device_address(scene.uvs_buffer),
        .normals = device->get_buffer_device_address(scene.normals_buffer),
        .tangents = device->get_buffer_device_address(scene.tangents_buffer),
        .indices = device->get_buffer_device_address(scene.indices_buffer)};
    std::memcpy(device->get_buffer_host_pointer(staging), &descriptor, size);
    cb.cmd_copy_buffer(CopyBufferInfo{.src_buffer = staging, .src_offset = 0,
                                      .dst_buffer = scene.scene_descriptor_buffer, .dst_offset = 0,
                                      .size = uint32_t(size)});
    cb.end();
    submit_alone(*device, cb);
    device->destroy_buffer(staging);
    wait_and_clean(*device);
  }
}

}  // namespace qm
