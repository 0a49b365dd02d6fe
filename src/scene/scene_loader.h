#pragma once
// What exists only while the scene is built: the five CPU streams and the
// textures waiting to be copied into their images. The load step fills
// them from the files of the imported glTF assets; the upload moves them to
// the GPU and leaves them empty.
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.h"
#include "scene/load_codes.h"
#include "scene/scene.h"
#include "scene/texture.h"
#include "shaders/gpu_types.h"

namespace qm {

struct CommandBuffer;
struct Device;

struct PendingTextureUpload {
  Scene* scene = nullptr;  // the scene whose texture it is
  BufferId staging;        // host-visible, holds the pixels
  ImageId image;
  uint32_t texture = 0;  // scene texture index
};

struct SceneLoader {
  std::vector<uint32_t> indices;  // each primitive's indices relative to its own first vertex
  std::vector<gpu::vec3> positions;
  std::vector<gpu::vec2> uvs;
  std::vector<gpu::vec4> tangents;
  std::vector<gpu::vec3> normals;
  std::shared_ptr<Device> device;
  std::vector<PendingTextureUpload> pending_textures;

  explicit SceneLoader(std::shared_ptr<Device> device);
  // Destroys the staging buffers and images of uploads that never ran.
  ~SceneLoader();
  SceneLoader(const SceneLoader&) = delete;
  SceneLoader& operator=(const SceneLoader&) = delete;

  // Loads every texture, then every primitive of every mesh. The first
  // failure throws "[ERROR][Scene::Scene()] Error loading texture: ..." or
  // "[ERROR][Scene::Scene()] Error loading mesh group: ..." naming the file,
  // the item, the reason and the buffer or image file it concerns. Returns 0.
  int load_scene(Scene& scene);
  // Reads scene primitive `primitive` into the streams. Triangle strips and
  // fans become triangle lists; points and lines are refused. Nothing is
  // appended unless everything was read and checked.
  LoadCode load_primitive(Scene& scene, uint32_t primitive);
  // Reads scene texture `texture`; when a material uses it, decodes it,
  // stages the pixels and creates its image. success also for an unused
  // image.
  LoadCode load_texture(Scene& scene, uint32_t texture);

  // The further draws of mirrored instances and double-sided back faces
  // (PrimitiveVariant), their copies appended to the streams; needs the
  // instance transforms, the mirrored ones last.
  void add_variants(Scene& scene);
  // The world box around every instance of every loaded primitive; needs the
  // instance transforms and the positions stream.
  SceneBounds world_bounds(const Scene& scene) const;

  // Creates and fills the nine scene buffers and the texture images, then
  // empties the streams and the pending list.
  void upload_scene(Scene& scene);
  // Records copies, mip blits and layout transitions of every pending
  // texture into `cb` and sets each texture's image_id.
  void record_texture_uploads(CommandBuffer& cb);

 private:
  // load_primitive; on a failed read `failed_accessor` names the accessor
  // whose data could not be read.
  LoadCode read_primitive(Scene& scene, uint32_t primitive, std::optional<size_t>& failed_accessor);
  // Fits the decoded pixels of scene texture `texture` to the device,
  // stages them and creates its image (debug name `name`).
  LoadCode stage_texture(Scene& scene, uint32_t texture, DecodedImage image, const std::string& name);
};

}  // namespace qm
