// load_texture on a real device and the whole upload, with the nine scene
// buffers and a texture read back from the GPU. Runs under the validation
// layer of the test harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "core/command_buffer.h"
#include "core/device.h"
#include "core/instance.h"
#include "renderer/frame_info.h"
#include "scene/load_codes.h"
#include "scene/scene.h"
#include "scene/scene_loader.h"
#include "device_internals.h"
#include "gpu_submit.h"
#include "scene_fixture.h"

namespace qm_scene_test {
namespace {

using qm::BufferId;
using qm::Scene;
using qm::SceneLoader;

struct SceneGpuTest : testing::Test {
  std::shared_ptr<qm::Instance> instance = std::make_shared<qm::Instance>();
  std::shared_ptr<qm::Device> device = std::make_shared<qm::Device>(instance);
  TempDir dir;

  // Returns after the GPU has finished, so the recording lambdas may capture locals by reference
  // and the results can be read at once. The qualified name is needed: without it the member would
  // call itself.
  void submit_and_wait(const std::function<void(qm::CommandBuffer&)>& record) { qm_test::submit_and_wait(device, record); }

  // The whole contents of a device buffer, copied into a host buffer.
  std::vector<std::byte> read_back(BufferId id) {
    // The size comes from the buffer, so the element counts the tests derive from it also check
    // how much the upload allocated.
    const uint64_t size = device->info_buffer(id).size;
    const BufferId host = device->create_buffer(
        qm::BufferInfo{.size = size, .memory_flags = qm::MEMORY_HOST_ACCESS_RANDOM, .name = "read back"});
    submit_and_wait([&](qm::CommandBuffer& cb) {
      // The size is narrowed to 32 bits here, so this helper is for buffers below 4 GiB.
      cb.cmd_copy_buffer(qm::CopyBufferInfo{.src_buffer = id, .dst_buffer = host, .size = uint32_t(size)});
    });
    std::vector<std::byte> bytes(size);
    // The host buffer has its contents because submit_and_wait has returned; reading before that
    // would race with the GPU.
    std::memcpy(bytes.data(), device->get_buffer_host_pointer(host), size);
    // Leaves no helper buffer behind. DescriptorsMaterialsAndSceneDescriptor counts the live
    // buffers after several read-backs and expects the scene's nine alone.
    device->destroy_buffer(host);
    device->cleanup_resources();
    return bytes;
  }
  template <typename T>
  std::vector<T> read_back_as(BufferId id) {
    const std::vector<std::byte> bytes = read_back(id);
    // A remainder means the buffer is not an array of T. The division below then drops the extra
    // bytes, so the failure has to be recorded here.
    EXPECT_EQ(bytes.size() % sizeof(T), 0u);
    std::vector<T> out(bytes.size() / sizeof(T));
    // T must be trivially copyable, and its layout on the CPU must match what was uploaded.
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
  }

  // Level 0 of a sampled colour image, tightly packed.
  std::vector<std::byte> read_image(qm::ImageId id, uint32_t bytes_per_pixel) {
    const qm::ImageInfo info = device->info_image(id);
    const uint64_t size = uint64_t(info.extent.width) * info.extent.height * bytes_per_pixel;
    const BufferId host = device->create_buffer(
        qm::BufferInfo{.size = size, .memory_flags = qm::MEMORY_HOST_ACCESS_RANDOM, .name = "image read back"});
    const VkImage image = device->image_slot(id).image;
    const VkBuffer buffer = device->buffer_slot(host).buffer;
    submit_and_wait([&](qm::CommandBuffer& cb) {
      const auto barrier = [&](VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 src_stage,
                               VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage,
                               VkAccessFlags2 dst_access) {
        cb.cmd_barrier({.image = id,
                        .slice = {.base_mip_level = 0, .level_count = info.mip_level_count},
                        .from = {src_stage, src_access, from},
                        .to = {dst_stage, dst_access, to}});
      };
      barrier(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
              VK_ACCESS_2_TRANSFER_READ_BIT);
      const VkBufferImageCopy region{.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                     .imageExtent = info.extent};
      vkCmdCopyImageToBuffer(cb.command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
      barrier(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
              VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
              VK_ACCESS_2_NONE);
    });
    std::vector<std::byte> bytes(size);
    std::memcpy(bytes.data(), device->get_buffer_host_pointer(host), size);
    device->destroy_buffer(host);
    device->cleanup_resources();
    return bytes;
  }

  // ASSERT needs a void function and leaves this helper alone: after a failed import the calling
  // test carries on with an empty scene.
  void import(Scene& scene, const std::string& file) {
    ASSERT_TRUE(std::holds_alternative<qm::NodeHandle>(scene.load_gltf(dir.path, file))) << file;
  }

  // Imports `file` into `scene`, then loads and uploads it.
  void import_and_upload(Scene& scene, const std::string& file) {
    import(scene, file);
    SceneLoader loader(device);
    loader.load_scene(scene);
    loader.upload_scene(scene);
  }
};

TEST_F(SceneGpuTest, TextureFormatMipsUsageAndNames) {
  write_solid_png(dir.path / "bark.png", 1000, 600, 24);
  write_solid_png(dir.path / "tiny.png", 1, 1, 32);
  write_solid_png(dir.path / "odd.png", 3, 5, 32);
  write_solid_png(dir.path / "grey.png", 4, 4, 8);
  GltfBuilder gltf;
  // bark.png and grey.png are listed twice so that one file can be loaded once as a base colour
  // and once as a normal map.
  for (const char* file : {"bark.png", "bark.png", "tiny.png", "odd.png", "grey.png", "grey.png"}) {
    gltf.add_image_uri(file);
  }
  gltf.add_material("colour", 0);
  // The second index of add_material is the normal map. Image 1 is used in that role alone, which
  // is what makes its expected format UNORM with one level.
  gltf.add_material("normal only", std::nullopt, 1);
  gltf.add_material("tiny", 2);
  gltf.add_material("odd", 3);
  gltf.add_material("grey", 4);
  gltf.add_material("grey normal", std::nullopt, 5);
  gltf.write(dir.path, "textures.gltf");

  Scene scene(device);
  // Declared after the scene and therefore destroyed before it; its pending uploads hold a pointer
  // to that scene.
  SceneLoader loader(device);
  import(scene, "textures.gltf");
  // Loads in index order, which the check of upload.texture against i below depends on. ASSERT
  // stops at the first failure and prints the index.
  for (uint32_t t = 0; t < scene.textures.size(); ++t) ASSERT_EQ(loader.load_texture(scene, t), qm::LoadCode::success) << t;
  ASSERT_EQ(loader.pending_textures.size(), 6u);

  constexpr VkImageUsageFlags all =
      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  constexpr VkImageUsageFlags no_src = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  const struct {
    const char* name;
    VkFormat format;
    uint32_t mips;
    VkImageUsageFlags usage;
    // Bytes of level 0 alone, even where ten levels are expected: 1000 * 600 * 4 for bark.png and
    // 4 * 4 * 4 = 64 for grey.png.
    uint64_t staging;
  } expected[] = {
      {"bark.png", VK_FORMAT_B8G8R8A8_SRGB, 10, all, 1000 * 600 * 4},
      {"bark.png", VK_FORMAT_B8G8R8A8_UNORM, 1, no_src, 1000 * 600 * 4},
      {"tiny.png", VK_FORMAT_B8G8R8A8_SRGB, 1, no_src, 4},
      {"odd.png", VK_FORMAT_B8G8R8A8_SRGB, 3, all, 3 * 5 * 4},
      // Grey as four channels (v, v, v, 1), also where R8 formats exist.
      {"grey.png", VK_FORMAT_B8G8R8A8_SRGB, 3, all, 64},
      {"grey.png", VK_FORMAT_B8G8R8A8_UNORM, 1, no_src, 64},
  };
  for (size_t i = 0; i < 6; ++i) {
    const qm::PendingTextureUpload& upload = loader.pending_textures[i];
    EXPECT_EQ(upload.texture, i);
    // The upload keeps the address of the scene, so the scene must stay in place until the uploads
    // are done.
    EXPECT_EQ(upload.scene, &scene);
    const qm::ImageInfo info = device->info_image(upload.image);
    EXPECT_EQ(info.name, expected[i].name) << i;
    EXPECT_EQ(info.format, expected[i].format) << i;
    EXPECT_EQ(info.mip_level_count, expected[i].mips) << i;
    EXPECT_EQ(info.usage, expected[i].usage) << i;
    EXPECT_EQ(info.extent.depth, 1u);
    EXPECT_EQ(info.aspect, VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT));
    const qm::BufferInfo staging = device->info_buffer(upload.staging);
    EXPECT_EQ(staging.name, std::string(expected[i].name) + " staging") << i;
    EXPECT_EQ(staging.size, expected[i].staging) << i;
    // The staging memory is meant to be written once from front to back, unlike the random-access
    // memory used for reading back.
    EXPECT_EQ(staging.memory_flags, qm::MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE);
  }
  EXPECT_EQ(device->info_image(loader.pending_textures[0].image).extent.width, 1000u);
  // The loader is destroyed with its uploads pending: it destroys them.
}

TEST_F(SceneGpuTest, TooLargeImageIsRejectedBeforeAllocation) {
  // Asked from the device, since the limit differs between GPUs.
  const uint32_t limit = device->physical_device_properties.properties.limits.maxImageDimension2D;
  // One pixel past the limit in width, and just one row of 8 bits so that the file stays small on
  // any device.
  write_solid_png(dir.path / "wide.png", limit + 1, 1, 8);
  GltfBuilder gltf;
  gltf.add_image_uri("wide.png");
  // The image must be used by a material: an unused one is read without an image being created,
  // and the test should cover one meant for the GPU.
  gltf.add_material("m", 0);
  gltf.write(dir.path, "wide.gltf");
  Scene scene(device);
  SceneLoader loader(device);
  import(scene, "wide.gltf");
  EXPECT_EQ(loader.load_texture(scene, 0), qm::LoadCode::image_too_large);
  EXPECT_TRUE(loader.pending_textures.empty());
}

// The scene of the upload tests: three meshes and five materials.
//   mesh 0 "pair": primitives of 3 and 4 vertices (materials "Grass.001",
//     "plain"), shown by nodes N0 and N1
//   mesh 1 "hidden": one primitive of 3 vertices ("Grass.001"), shown by none
//   mesh 2 "chained": one primitive of 5 vertices ("textured"), on B in
//     root -> A (translation 1, 0, 0) -> B (translation 0, 2, 0)
// materials: 0 "Grass.001", 1 "plain", 2 "textured" (odd.png base colour and
// normal map), 3 "grass.001", 4 "rows" (rows.png base colour); image 2 is
// unused.
struct UploadTest : SceneGpuTest {
  // Built after the base fixture, so device is ready. The loader comes second and is therefore
  // destroyed first.
  Scene scene{device};
  SceneLoader loader{device};

  // Runs the whole path of import, load and upload before each test, so the test bodies just read
  // results. The order of the add calls matters, since the indices in materials, primitives and
  // nodes refer to it.
  void SetUp() override {
    write_solid_png(dir.path / "odd.png", 3, 5);
    write_png(dir.path / "rows.png", 3, 5, 24, [](unsigned x, unsigned y) {
      // Gives B = x, G = y and R = 40 * x + y, so each pixel differs from the others. The largest
      // value is 40 * 2 + 4 = 84, well inside a byte.
      return std::vector<uint8_t>{uint8_t(x), uint8_t(y), uint8_t(40 * x + y)};
    });
    write_solid_png(dir.path / "unused.png", 2, 2);
    GltfBuilder gltf;
    gltf.add_image_uri("odd.png");
    gltf.add_image_uri("rows.png");
    gltf.add_image_uri("unused.png");
    gltf.add_material("Grass.001", std::nullopt);
    gltf.add_material("plain", std::nullopt);
    // The same image serves as base colour and normal map; TextureReachesItsImage checks that the
    // normal map role decides its format.
    gltf.add_material("textured", 0, 0);
    // No primitive refers to this one. It takes record 3 in the materials buffer and affects no
    // draw.
    gltf.add_material("grass.001", std::nullopt);
    gltf.add_material("rows", 1);
    // The arguments are vertex count, material and a start value for the vertex pattern. Start
    // values of 0, 10, 20 and 30 let a single number tell which primitive it came from.
    gltf.add_mesh({gltf.primitive(3, 0), gltf.primitive(4, 1, 10)}, "pair");
    gltf.add_mesh({gltf.primitive(3, 0, 20)}, "hidden");
    gltf.add_mesh({gltf.primitive(5, 2, 30)}, "chained");
    gltf.add_node(R"({"name":"N0","mesh":0,"translation":[5,0,0]})");
    // Nodes are numbered in the order added: N0 is 0, A is 1, B is 2 and N1 is 3, so child 2 is B.
    gltf.add_node(R"({"name":"A","translation":[1,0,0],"children":[2]})");
    gltf.add_node(R"({"name":"B","translation":[0,2,0],"mesh":2})");
    // Comes after B on purpose for the layout: the two instances of mesh 0 are not neighbours in
    // node order, so the transforms must be grouped by mesh.
    gltf.add_node(R"({"name":"N1","mesh":0,"scale":[2,2,2]})");
    gltf.write(dir.path, "upload.gltf");
    import(scene, "upload.gltf");
    // Fatal, so a failed load skips the upload, and gtest does not run the test body after a fatal
    // failure in SetUp.
    ASSERT_EQ(loader.load_scene(scene), 0);
    loader.upload_scene(scene);
  }
};

TEST_F(UploadTest, StreamsAndTransforms) {
  // The upload leaves the CPU copies and the pending list empty, so the data is now to be found in
  // the GPU buffers alone.
  EXPECT_TRUE(loader.indices.empty());
  EXPECT_TRUE(loader.positions.empty());
  EXPECT_TRUE(loader.uvs.empty());
  EXPECT_TRUE(loader.tangents.empty());
  EXPECT_TRUE(loader.normals.empty());
  EXPECT_TRUE(loader.pending_textures.empty());

  // Vertex counts 3, 4, 3, 5: positions written by the fixture's pattern.
  const auto positions = read_back_as<float>(scene.positions_buffer);
  // The four primitives lie end to end: 3 + 4 + 3 + 5 = 15 vertices. They start at vertex 0, 3, 7
  // and 10, and the offsets below use these numbers.
  ASSERT_EQ(positions.size(), 15u * 3);
  EXPECT_EQ(positions[3 * 3 + 0], 10.0f);  // first vertex of the second primitive
  EXPECT_EQ(positions[3 * 14 + 2], 54.0f);  // last vertex: 30 + 4 + 20
  const auto uvs = read_back_as<float>(scene.uvs_buffer);
  ASSERT_EQ(uvs.size(), 15u * 2);
  // Vertex 7 is the first of mesh 1, start value 20. Its second coordinate is the negated start
  // value.
  EXPECT_EQ(uvs[2 * 7 + 1], -20.0f);
  const auto tangents = read_back_as<float>(scene.tangents_buffer);
  ASSERT_EQ(tangents.size(), 15u * 4);
  // Vertex 10 is the first of mesh 2, start value 30. The fourth tangent component follows, here
  // 1.
  EXPECT_EQ(tangents[4 * 10 + 0], 30.0f);
  EXPECT_EQ(tangents[4 * 10 + 3], 1.0f);
  const auto normals = read_back_as<float>(scene.normals_buffer);
  ASSERT_EQ(normals.size(), 15u * 3);
  // Vertex 6 is the last of the second primitive: start value 10 plus 3.
  EXPECT_EQ(normals[3 * 6 + 2], 13.0f);
  // Indices start again at 0 for each primitive. They are relative to its first vertex, so the
  // offsets in the mesh descriptors are needed to find the vertex data.
  EXPECT_EQ(read_back_as<uint32_t>(scene.indices_buffer),
            (std::vector<uint32_t>{0, 1, 2, 0, 1, 2, 3, 0, 1, 2, 0, 1, 2, 3, 4}));

  // Mesh 0 (two instances, in node order N0, N1), mesh 1 none, mesh 2 one.
  const auto transforms = read_back_as<qm::Transform4x3>(scene.transforms_buffer);
  // One transform per mesh instance: 2 + 0 + 1. Node A has no mesh and adds none.
  ASSERT_EQ(transforms.size(), 3u);
  EXPECT_EQ(transforms[0], (qm::Transform4x3{1, 0, 0, 0, 1, 0, 0, 0, 1, 5, 0, 0}));
  EXPECT_EQ(transforms[1], (qm::Transform4x3{2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}));
  // World transform of B: the translations of A (1, 0, 0) and B (0, 2, 0) add up to (1, 2, 0). The
  // last three numbers are the translation, after the nine of the 3 x 3 part.
  EXPECT_EQ(transforms[2], (qm::Transform4x3{1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 0}));
}

TEST_F(UploadTest, DescriptorsMaterialsAndSceneDescriptor) {
  const auto descriptors = read_back_as<qm::gpu::MeshDescriptor>(scene.mesh_descriptors_buffer);
  ASSERT_EQ(descriptors.size(), 4u);
  const uint32_t expected[4][7] = {
      {0, 0, 0, 0, 0, 0, 0}, {0, 3, 3, 3, 3, 3, 1}, {2, 7, 7, 7, 7, 7, 0}, {2, 10, 10, 10, 10, 10, 2}};
  for (size_t i = 0; i < 4; ++i) {
    uint32_t got[7];
    std::memcpy(got, &descriptors[i], sizeof(got));
    for (size_t f = 0; f < 7; ++f) EXPECT_EQ(got[f], expected[i][f]) << "descriptor " << i << " field " << f;
    EXPECT_EQ(scene.primitives[i].geometry->first_transform, expected[i][0]);
  }

  ASSERT_TRUE(scene.textures[0].image_id);
  ASSERT_TRUE(scene.textures[1].image_id);
  EXPECT_FALSE(scene.textures[2].image_id);
  const uint32_t odd = scene.textures[0].image_id->index;
  const uint32_t rows = scene.textures[1].image_id->index;
  const auto materials = read_back_as<qm::gpu::MaterialDescriptor>(scene.materials_buffer);
  ASSERT_EQ(materials.size(), 5u);
  const uint32_t none = 0xFFFFFFFFu;
  const uint32_t slots[5][2] = {{none, none}, {none, none}, {odd, odd}, {none, none}, {rows, none}};
  // Bounds: the smallest sphere around the vertices of every primitive drawn
  // with the material (position v + i, 10 + v + i, 20 + v + i for vertex i
  // of a primitive whose pattern starts at v: all on one line, so the sphere
  // around its two ends). Material 0 holds the 3 vertices
  // from 0 and, though no node shows it, the hidden mesh's 3 from 20;
  // materials 3 and 4 draw nothing and have none (radius 0).
  const float root3 = std::sqrt(3.0f);
  const float bounds[5][4] = {{11, 21, 31, 11 * root3},
                              {11.5f, 21.5f, 31.5f, 1.5f * root3},
                              {32, 42, 52, 2 * root3},
                              {0, 0, 0, 0},
                              {0, 0, 0, 0}};
  for (size_t m = 0; m < 5; ++m) {
    const qm::gpu::vec4& b = materials[m].bounds;
    EXPECT_FLOAT_EQ(b.x, bounds[m][0]) << m;
    EXPECT_FLOAT_EQ(b.y, bounds[m][1]) << m;
    EXPECT_FLOAT_EQ(b.z, bounds[m][2]) << m;
    EXPECT_FLOAT_EQ(b.w, bounds[m][3]) << m;
    EXPECT_EQ(materials[m].base_colour_image, slots[m][0]) << m;
    EXPECT_EQ(materials[m].normal_image, slots[m][1]) << m;
  }

  const auto scene_descriptor = read_back_as<uint64_t>(scene.scene_descriptor_buffer);
  ASSERT_EQ(scene_descriptor.size(), 8u);
  const BufferId order[8] = {scene.mesh_descriptors_buffer, scene.materials_buffer, scene.transforms_buffer,
                             scene.positions_buffer,        scene.uvs_buffer,       scene.normals_buffer,
                             scene.tangents_buffer,         scene.indices_buffer};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_NE(scene_descriptor[i], 0u);
    EXPECT_EQ(scene_descriptor[i], device->get_buffer_device_address(order[i])) << i;
  }
  const struct {
    BufferId id;
    const char* name;
  } names[] = {{scene.indices_buffer, "gpu_mesh_indices"},       {scene.positions_buffer, "gpu_mesh_positions"},
               {scene.uvs_buffer, "gpu_mesh_uvs"},               {scene.tangents_buffer, "gpu_mesh_tangents"},
               {scene.normals_buffer, "gpu_mesh_normals"},       {scene.transforms_buffer, "gpu_mesh_transforms"},
               {scene.mesh_descriptors_buffer, "gpu_mesh_descriptors"},
               {scene.materials_buffer, "gpu_materials_descriptor"},
               {scene.scene_descriptor_buffer, "gpu_scene_descriptor"}};
  for (const auto& n : names) {
    EXPECT_EQ(device->info_buffer(n.id).name, n.name);
    EXPECT_EQ(device->info_buffer(n.id).memory_flags, 0u);
  }
  // Every staging buffer is gone: only the nine remain.
  EXPECT_EQ(qm::DeviceInternals::resource_table(*device)->buffers.live_count(), 9u);
}

TEST_F(UploadTest, TextureReachesItsImage) {
  // odd.png is also a normal map: linear, one level. rows.png is a 24-bit
  // base colour: sRGB BGRA with a mip chain, rows top first as written.
  EXPECT_EQ(device->info_image(scene.textures[0].image_id.value()).format, VK_FORMAT_B8G8R8A8_UNORM);
  // One level despite the base colour use: a normal map has no chain, and this image has both
  // roles.
  EXPECT_EQ(device->info_image(scene.textures[0].image_id.value()).mip_level_count, 1u);
  const qm::ImageId id = scene.textures[1].image_id.value();
  EXPECT_EQ(device->info_image(id).format, VK_FORMAT_B8G8R8A8_SRGB);
  // 3 x 5 gives floor(log2(5)) + 1 = 3 levels.
  EXPECT_EQ(device->info_image(id).mip_level_count, 3u);
  // The copy moves raw texel bytes without sRGB decoding, so the values can be compared with those
  // written to the file.
  const std::vector<std::byte> pixels = read_image(id, 4);
  ASSERT_EQ(pixels.size(), 3u * 5 * 4);
  for (unsigned y = 0; y < 5; ++y) {
    for (unsigned x = 0; x < 3; ++x) {
      // Rows are y * 3 pixels apart. Pixel (2, 4) is number 14 and should hold 2, 4, 84, 255;
      // swapped rows, columns or channels would give other numbers.
      const std::byte* p = pixels.data() + (y * 3 + x) * 4;
      EXPECT_EQ(p[0], std::byte(x));
      EXPECT_EQ(p[1], std::byte(y));
      EXPECT_EQ(p[2], std::byte(40 * x + y));
      EXPECT_EQ(p[3], std::byte{255});
    }
  }
}

TEST_F(UploadTest, FrameInfoListsDrawsInDescriptorOrder) {
  const qm::FrameInfo info = scene.build_frame_info();
  EXPECT_EQ(info.scene_descriptor_address, device->get_buffer_device_address(scene.scene_descriptor_buffer));
  EXPECT_EQ(info.index_buffer, scene.indices_buffer);
  // Toggles and the flags below start out as zero and false in a newly built frame info.
  EXPECT_EQ(info.toggles, (std::array<int32_t, 5>{}));
  EXPECT_FALSE(info.reset_history || info.fog_flag || info.bypass_upscaler);
  // Primitives 0 and 2 use "Grass.001": foliage; 1 "plain", 3 "textured".
  ASSERT_EQ(info.foliage_draws.size(), 2u);
  ASSERT_EQ(info.draws.size(), 2u);
  // The expected numbers stand for draw index, vertex count, index count, first index and instance
  // count, in that order.
  const auto same = [](const qm::MeshDraw& d, std::array<uint32_t, 5> e) {
    return d.draw_index == e[0] && d.vertex_count == e[1] && d.index_count == e[2] && d.first_index == e[3] &&
           d.instance_count == e[4];
  };
  EXPECT_TRUE(same(info.foliage_draws[0], {0, 3, 3, 0, 2}));
  // Mesh 1 is shown by no node but keeps its place in the list with 0 instances. Its first index
  // is 3 + 4 = 7.
  EXPECT_TRUE(same(info.foliage_draws[1], {2, 3, 3, 7, 0}));
  // The draw index is the position among the mesh descriptors and not within this list, so the
  // first plain draw has index 1. Both primitives of mesh 0 have 2 instances.
  EXPECT_TRUE(same(info.draws[0], {1, 4, 4, 3, 2}));
  EXPECT_TRUE(same(info.draws[1], {3, 5, 5, 10, 1}));
}

// A mesh shown by a mirroring node between two plain ones, with a
// double-sided MASK material that has a colour factor and no texture: the
// mirrored instance goes last, each further draw gets its descriptor after
// the primitives' and its MeshDraw in the alpha-tested list, and the factor
// reaches the material as a one-texel image.
TEST_F(SceneGpuTest, MirroredInstancesAndBackFacesGetDrawsOfTheirOwn) {
  GltfBuilder gltf;
  gltf.materials.push_back(
      R"({"alphaMode":"MASK","doubleSided":true,"pbrMetallicRoughness":{"baseColorFactor":[0.25,0.5,1,1]}})");
  gltf.add_mesh({gltf.primitive(3, 0)});
  gltf.add_node(R"({"mesh":0,"translation":[1,0,0],"scale":[-1,1,1]})");
  gltf.add_node(R"({"mesh":0,"translation":[2,0,0]})");
  gltf.add_node(R"({"mesh":0,"translation":[3,0,0]})");
  gltf.write(dir.path, "mirrors.gltf");
  Scene scene(device);
  import_and_upload(scene, "mirrors.gltf");

  const auto transforms = read_back_as<qm::Transform4x3>(scene.transforms_buffer);
  ASSERT_EQ(transforms.size(), 3u);
  EXPECT_EQ(transforms[0][9], 2.0f);
  EXPECT_EQ(transforms[1][9], 3.0f);
  EXPECT_EQ(transforms[2], (qm::Transform4x3{-1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(scene.meshes[0].mirrored_instance_count, 1u);

  const qm::FrameInfo info = scene.build_frame_info();
  EXPECT_TRUE(info.draws.empty());
  // The primitive's own draw, then back faces, mirrored fronts, mirrored backs.
  const uint32_t expected[4][3] = {{0, 2, 0}, {1, 2, 0}, {2, 1, 2}, {3, 1, 2}};  // draw index, instances, first
  const auto descriptors = read_back_as<qm::gpu::MeshDescriptor>(scene.mesh_descriptors_buffer);
  ASSERT_EQ(info.foliage_draws.size(), 4u);
  ASSERT_EQ(descriptors.size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(info.foliage_draws[k].draw_index, expected[k][0]) << k;
    EXPECT_EQ(info.foliage_draws[k].instance_count, expected[k][1]) << k;
    EXPECT_EQ(descriptors[k].first_transform, expected[k][2]) << k;
    EXPECT_EQ(descriptors[k].first_position, 0u) << k;
  }
  // The mirrored instance's front and the back faces of the others draw the
  // reversed copy; the mirrored back faces draw the original indices.
  EXPECT_EQ(info.foliage_draws[1].first_index, 3u);
  EXPECT_EQ(info.foliage_draws[2].first_index, 3u);
  EXPECT_EQ(info.foliage_draws[3].first_index, 0u);
  EXPECT_EQ(read_back_as<uint32_t>(scene.indices_buffer), (std::vector<uint32_t>{0, 1, 2, 0, 2, 1}));

  // Positions i, 10 + i, 20 + i for i < 3, at x 1 (mirrored), 2 and 3.
  EXPECT_EQ(scene.bounds.min, (std::array<float, 3>{-1, 10, 20}));
  EXPECT_EQ(scene.bounds.max, (std::array<float, 3>{5, 12, 22}));

  const auto materials = read_back_as<qm::gpu::MaterialDescriptor>(scene.materials_buffer);
  ASSERT_EQ(materials.size(), 1u);
  const qm::ImageId texel = scene.textures.at(0).image_id.value();
  EXPECT_EQ(materials[0].base_colour_image, texel.index);
  EXPECT_EQ(device->info_image(texel).format, VK_FORMAT_R32G32B32A32_SFLOAT);
  EXPECT_EQ(device->info_image(texel).extent.width, 1u);
  EXPECT_EQ(scene.textures.at(0).factor, (std::array<float, 4>{0.25f, 0.5f, 1.0f, 1.0f}));
}

TEST_F(SceneGpuTest, WithoutTexturesEveryMaterialHasNoImages) {
  GltfBuilder gltf;
  gltf.add_material("a", std::nullopt);
  gltf.add_material("b", std::nullopt);
  gltf.add_mesh({gltf.primitive(3, 1)});
  gltf.add_node(R"({"mesh":0})");
  gltf.write(dir.path, "plain.gltf");
  Scene scene(device);
  import_and_upload(scene, "plain.gltf");
  // Both records name no image; "a" draws nothing (no bounds), "b" holds
  // the primitive's vertices (0, 10, 20), (1, 11, 21), (2, 12, 22).
  const auto words = read_back_as<uint32_t>(scene.materials_buffer);
  ASSERT_EQ(words.size(), 12u);
  for (size_t i : {4, 5, 10, 11}) EXPECT_EQ(words[i], 0xFFFFFFFFu) << i;
  const auto materials = read_back_as<qm::gpu::MaterialDescriptor>(scene.materials_buffer);
  const float expected[2][4] = {{0, 0, 0, 0}, {1, 11, 21, std::sqrt(3.0f)}};
  for (size_t m = 0; m < 2; ++m) {
    const qm::gpu::vec4& b = materials[m].bounds;
    EXPECT_FLOAT_EQ(b.x, expected[m][0]) << m;
    EXPECT_FLOAT_EQ(b.y, expected[m][1]) << m;
    EXPECT_FLOAT_EQ(b.z, expected[m][2]) << m;
    EXPECT_FLOAT_EQ(b.w, expected[m][3]) << m;
  }
}

TEST_F(SceneGpuTest, MaterialBoundsAreTheSmallestSphereAroundItsVertices) {
  // The six corners of an octahedron around (1, 2, 3), one unit from it on
  // each axis, in one primitive, and a seventh vertex at its centre in a
  // second one: the smallest sphere is the unit sphere around (1, 2, 3), not
  // the sphere around their box (radius sqrt 3).
  GltfBuilder gltf;
  gltf.add_material("m", std::nullopt);
  const std::vector<float> corners{0, 2, 3, 2, 2, 3, 1, 1, 3, 1, 3, 3, 1, 2, 2, 1, 2, 4};
  const std::vector<float> centre{1, 2, 3};
  const auto primitive = [&](const std::vector<float>& positions) {
    const auto n = uint32_t(positions.size() / 3);
    GltfBuilder::Attributes attributes = gltf.add_vertices(n);
    attributes.position = gltf.add_data(positions, n, F32, "VEC3");
    std::vector<uint16_t> indices;
    for (uint32_t i = 0; i < n; ++i) indices.push_back(uint16_t(i));
    return fmt::format(R"({{"attributes":{},"indices":{},"material":0}})", GltfBuilder::attributes_json(attributes),
                       gltf.add_data(indices, n, U16, "SCALAR"));
  };
  gltf.add_mesh({primitive(corners), primitive(centre)});
  gltf.add_node(R"({"mesh":0})");
  gltf.write(dir.path, "octahedron.gltf");
  Scene scene(device);
  import_and_upload(scene, "octahedron.gltf");
  const auto materials = read_back_as<qm::gpu::MaterialDescriptor>(scene.materials_buffer);
  ASSERT_EQ(materials.size(), 1u);
  const qm::gpu::vec4& b = materials[0].bounds;
  EXPECT_FLOAT_EQ(b.x, 1.0f);
  EXPECT_FLOAT_EQ(b.y, 2.0f);
  EXPECT_FLOAT_EQ(b.z, 3.0f);
  EXPECT_FLOAT_EQ(b.w, 1.0f);
  // Every vertex lies inside the sphere as stored.
  for (size_t i = 0; i < corners.size(); i += 3) {
    const float dx = corners[i] - b.x;
    const float dy = corners[i + 1] - b.y;
    const float dz = corners[i + 2] - b.z;
    EXPECT_LE(std::sqrt(dx * dx + dy * dy + dz * dz), b.w) << i / 3;
  }
}

TEST_F(SceneGpuTest, SceneWithoutUploadDestroysNothing) {
  GltfBuilder gltf;
  gltf.add_mesh({gltf.primitive(3)});
  gltf.write(dir.path, "early.gltf");
  {
    // The scene ends with this block, before cleanup_resources. It was imported but not uploaded,
    // so its destructor has no GPU buffers to release.
    Scene scene(device);
    import(scene, "early.gltf");
  }
  device->cleanup_resources();
  // A count of zero shows that the import alone creates no buffers that outlive the scene.
  EXPECT_EQ(qm::DeviceInternals::resource_table(*device)->buffers.live_count(), 0u);
}

// Valid glTF files with nothing to draw or without materials upload: the
// buffers of empty lists hold one zeroed element (so they exist and have
// addresses), and primitives without a material use a default record (no
// textures: white) after the scene's own materials.
TEST_F(SceneGpuTest, ScenesWithNothingToDrawOrWithoutMaterialsUpload) {
  const uint32_t none = 0xFFFFFFFFu;
  const struct {
    const char* label;
    std::function<void(GltfBuilder&)> build;
    std::vector<uint32_t> descriptor_materials;  // MeshDescriptor::material, per primitive
    std::vector<std::array<uint32_t, 2>> materials;  // records: base colour and normal image slots
    std::vector<uint32_t> instance_counts;           // per draw, draws then foliage draws
    size_t transforms;
  } cases[] = {
      {"only an empty node", [](GltfBuilder& g) { g.add_node("{}"); }, {}, {{none, none}}, {}, 1},
      {"no nodes", [](GltfBuilder& g) {
         g.add_material("m", std::nullopt);
         g.add_mesh({g.primitive(3, 0)});
       }, {0}, {{none, none}}, {0}, 1},
      {"no materials", [](GltfBuilder& g) {
         g.add_mesh({g.primitive(3), g.primitive(4)});
         g.add_node(R"({"mesh":0})");
       }, {0, 0}, {{none, none}}, {1, 1}, 1},
      {"a primitive without its material", [](GltfBuilder& g) {
         g.add_material("Grass.001", std::nullopt);
         g.add_material("plain", std::nullopt);
         g.add_mesh({g.primitive(3, 1), g.primitive(3), g.primitive(3, 0)});
         g.add_node(R"({"mesh":0})");
         g.add_node(R"({"mesh":0})");
       }, {1, 2, 0}, {{none, none}, {none, none}, {none, none}}, {2, 2, 2}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    GltfBuilder gltf;
    c.build(gltf);
    gltf.write(dir.path, "case.gltf");
    Scene scene(device);
    import_and_upload(scene, "case.gltf");

    const auto descriptors = read_back_as<qm::gpu::MeshDescriptor>(scene.mesh_descriptors_buffer);
    ASSERT_EQ(descriptors.size(), std::max<size_t>(c.descriptor_materials.size(), 1));
    for (size_t i = 0; i < c.descriptor_materials.size(); ++i) {
      EXPECT_EQ(descriptors[i].material, c.descriptor_materials[i]) << i;
    }
    const auto materials = read_back_as<qm::gpu::MaterialDescriptor>(scene.materials_buffer);
    ASSERT_EQ(materials.size(), c.materials.size());
    for (size_t m = 0; m < materials.size(); ++m) {
      EXPECT_EQ(materials[m].base_colour_image, c.materials[m][0]) << m;
      EXPECT_EQ(materials[m].normal_image, c.materials[m][1]) << m;
      // A record some primitive is drawn with has that primitive's bounds;
      // one no primitive uses has none.
      const bool used = std::find(c.descriptor_materials.begin(), c.descriptor_materials.end(), m) !=
                        c.descriptor_materials.end();
      EXPECT_EQ(materials[m].bounds.w > 0.0f, used) << m;
    }
    EXPECT_EQ(read_back_as<qm::Transform4x3>(scene.transforms_buffer).size(), c.transforms);
    for (BufferId id : {scene.indices_buffer, scene.positions_buffer, scene.uvs_buffer, scene.tangents_buffer,
                        scene.normals_buffer, scene.scene_descriptor_buffer}) {
      EXPECT_GT(device->info_buffer(id).size, 0u);
    }

    const qm::FrameInfo info = scene.build_frame_info();
    std::vector<uint32_t> instances;
    for (const auto* list : {&info.draws, &info.foliage_draws}) {
      for (const qm::MeshDraw& draw : *list) instances.push_back(draw.instance_count);
    }
    EXPECT_EQ(instances, c.instance_counts);
  }
}

}  // namespace
}  // namespace qm_scene_test
