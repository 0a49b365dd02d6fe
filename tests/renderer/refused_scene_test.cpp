// Scenes and shader files the program cannot use are refused with exit
// code 1 and a message that says why and names the file; valid but unusual
// glTF files (no material, no node, strips and fans) render.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../scene/scene_fixture.h"
#include "bench_runner.h"
#include "fixture_scene.h"
#include "small_render.h"

namespace qm_test {
namespace {

namespace fs = std::filesystem;
using qm_scene_test::GltfBuilder;
using qm_scene_test::write_file;

// A valid mesh of one triangle, shown by one node; `mode` is written into
// the primitive when given.
GltfBuilder one_triangle(std::optional<int> mode = std::nullopt) {
  // The builder fills its accessors and binary buffer as primitives are added. The cases below
  // count on the result: the indices are accessor 0 in buffer view 0, POSITION is accessor 1, and
  // the next accessor added gets index 5.
  GltfBuilder gltf;
  std::string primitive = gltf.primitive(3);
  // Inserts before the last character, so the primitive's text has to end with its closing brace.
  // With mode 1 the object then ends in ,"mode":1}. Without a mode the member is left out, which
  // in glTF means a triangle list.
  if (mode) primitive.insert(primitive.size() - 1, fmt::format(R"(,"mode":{})", *mode));
  gltf.add_mesh({primitive});
  gltf.add_node(R"({"mesh":0})");
  return gltf;
}

// `gltf` with `member` inserted as the first member of the document.
std::string with_member(const GltfBuilder& gltf, const std::string& member) {
  // Position 1 is just behind the opening brace. The comma that follows `member` is valid JSON
  // because the document already has other members.
  std::string json = gltf.json();
  return json.insert(1, member + ",");
}

// A working directory whose ./src/shaders/bin is a copy of the built
// shaders in which `file` holds `bytes`.
fs::path shader_directory_with(const std::string& name, const std::string& file, const std::vector<char>& bytes) {
  // The suffix keeps this directory apart from the "_scene" one that holds the test's glTF file.
  const fs::path directory = test_directory(name + "_cwd");
  const fs::path bin = directory / "src/shaders/bin";
  fs::create_directories(bin);
  // A real copy and not a link, because the next step overwrites one file and must leave the built
  // shader alone. The source path is relative, so the test has to be started where src/shaders/bin
  // exists.
  fs::copy(fs::current_path() / "src/shaders/bin", bin, fs::copy_options::recursive);
  // Truncation drops the old content, so the file ends up exactly as long as `bytes`. The
  // temporary stream closes at the end of the statement, which puts the bytes on disk before a
  // renderer starts.
  std::ofstream(bin / file, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  return directory;
}

// The seed is fixed, so a case sees the same bytes on each run and its expected message cannot
// change by chance.
std::vector<char> random_bytes(size_t count) {
  std::mt19937 random(1234);
  std::vector<char> bytes(count);
  for (char& byte : bytes) byte = char(random() & 0xFF);
  return bytes;
}

// Each case writes its input into its own directory, runs one executable on it and then checks the
// exit code, the output and the validation messages. The checks do not stop the test, so one
// failing case still lets the later ones run.
TEST(RefusedScenes, EachSaysWhyAndWhere) {
  // `bench` gets the scene and the frame options from the loop below; `program` gets just the
  // case's own arguments, possibly none.
  enum class Tool { bench, program };
  // An aggregate whose last members may be left out: an empty `absent` skips that check, and empty
  // `arguments` start the program without any.
  struct Case {
    const char* name;
    Tool tool;
    // Writes the scene into the directory and returns its file name; may
    // return a working directory for the run through `cwd`.
    std::function<std::string(const fs::path& dir, fs::path& cwd)> write;
    // Each fragment has to occur somewhere in the output; their order is not checked.
    std::vector<std::string> fragments;  // "{dir}" stands for the scene's directory
    std::string absent;                  // must not appear in the message
    std::vector<std::string> arguments;  // the program's ("{dir}" as above)
  };
  // Makes a writer for a scene that starts as the valid triangle and is then altered by `make`, so
  // that the refusal comes from that one change.
  const auto json_file = [](const std::string& file, std::function<std::string(GltfBuilder&)> make,
                            std::optional<int> mode = std::nullopt) {
    // Captures by value, since the writer runs long after the parameters of json_file are gone.
    return [file, make, mode](const fs::path& dir, fs::path&) {
      GltfBuilder gltf = one_triangle(mode);
      // Runs before the buffer is written, because `make` may add primitives and with them data to
      // the buffer.
      const std::string json = make(gltf);
      write_file(dir / gltf.bin_uri, gltf.bin.data(), gltf.bin.size());
      write_file(dir / file, json);
      return file;
    };
  };
  const auto truncated_glb = [](const fs::path& dir, fs::path&) {
    const fs::path glb = one_triangle().write_glb(dir, "truncated.glb");
    // The GLB header still states the full length, so half of the file no longer matches it.
    fs::resize_file(glb, fs::file_size(glb) / 2);
    return std::string("truncated.glb");
  };
  // The scene is valid here and just the shader is bad. 4096 random bytes pass the size check and
  // fail at the magic number, while 4098 is 4 * 1024 + 2 and already fails at the size.
  const auto with_shader = [](const char* name, std::vector<char> bytes) {
    return [name, bytes](const fs::path& dir, fs::path& cwd) {
      one_triangle().write(dir, "scene.gltf");
      // The renderer opens ./src/shaders/bin relative to its working directory, so this makes it
      // read the altered copy.
      cwd = shader_directory_with(name, "mesh_draw.frag.spv", bytes);
      return std::string("scene.gltf");
    };
  };
  const Case cases[] = {
      {"refused_truncated_glb", Tool::bench, truncated_glb,
       {"could not import '{dir}/truncated.glb' (error 1: ", "invalid GLB container"}},
      {"refused_accessor_count", Tool::bench, json_file("count.gltf", [](GltfBuilder& g) {
         // 400 elements of 12 bytes need 4800 bytes, far more than the view's 6.
         g.add_accessor(0, 0, 400, qm_scene_test::F32, "VEC3");  // view 0 holds 3 u16 indices
         return g.json();
       }), {"could not import '{dir}/count.gltf' (error 1: ", "invalid glTF document",
            "accessors[5]: 400 elements of 12 bytes from byte offset 0 do not fit buffer view 0 (6 bytes)"}},
      {"refused_billion_elements", Tool::bench, json_file("billion.gltf", [](GltfBuilder& g) {
         // This asks for 12,000,000,000 bytes, which a 32-bit size could not even hold.
         g.add_accessor(1, 0, 1000000000, qm_scene_test::F32, "VEC3");
         return g.json();
       }), {"invalid glTF document: accessors[5]: 1000000000 elements of 12 bytes"}},
      {"refused_billion_zeros", Tool::bench, json_file("zeros.gltf", [](GltfBuilder& g) {
         // POSITION (accessor 1) without a buffer view, a billion zeros.
         g.accessors[1] = R"({"count":1000000000,"componentType":5126,"type":"VEC3"})";
         // glTF allows an accessor without a buffer view and reads it as zeros, so the import
         // passes and the mesh loader has to refuse it. Its limit of 67108864 elements is 2^26.
         return g.json();
       }), {"Error loading mesh group: {dir}/zeros.gltf, mesh 0 primitive 0",
            "without a buffer view has more elements than are filled with zeros (accessor 1: 1000000000 elements, "
            "at most 67108864)"}},
      {"refused_extension", Tool::bench, json_file("extension.gltf", [](GltfBuilder& g) {
         return with_member(g, R"("extensionsRequired":["KHR_draco_mesh_compression"])");
       }), {"could not import '{dir}/extension.gltf' (error 1: ", "required extension not supported",
            "this renderer does not support KHR_draco_mesh_compression"}},
      {"refused_program_extension", Tool::program, json_file("extension.gltf", [](GltfBuilder& g) {
         return with_member(g, R"("extensionsRequired":["EXT_meshopt_compression"])");
       }), {"[ERROR][Application::Application()] could not import {dir}/extension.gltf: parse_failed (required "
            "extension not supported: this renderer does not support EXT_meshopt_compression)"},
       "", {"{dir}/extension.gltf"}},
      {"refused_program_option", Tool::program, json_file("scene.gltf", [](GltfBuilder& g) { return g.json(); }),
       {"[ERROR][quenmire] unknown option '--frobnicate' (quenmire --help lists the options)"}, "",
       {"--frobnicate", "{dir}/scene.gltf"}},
      {"refused_program_missing_scene", Tool::program, json_file("scene.gltf", [](GltfBuilder& g) { return g.json(); }),
       {"[ERROR][quenmire] scene file not found: {dir}/absent.gltf"}, "", {"{dir}/absent.gltf"}},
      {"refused_106_primitives", Tool::bench, json_file("crowded.gltf", [](GltfBuilder& g) {
         // One primitive more than the limit of 105, all sharing the same accessors. The triangle
         // is mesh 0, so the message names mesh 1, which is refused although no node shows it.
         const std::string primitive = g.primitive(3);
         g.add_mesh(std::vector<std::string>(106, primitive), "crowded");
         return g.json();
       }), {"{dir}/crowded.gltf", "mesh 1 (\"crowded\") has 106 primitives; a mesh holds at most 105"}},
      {"refused_sourceless_texture", Tool::bench, json_file("sourceless.gltf", [](GltfBuilder& g) {
         g.textures.push_back("{}");
         g.add_material("bark", 0);
         return g.json();
       }), {"{dir}/sourceless.gltf", "material 0 (\"bark\") uses texture 0 as its base colour texture",
            "no image source"}},
      {"refused_lines", Tool::bench, json_file("lines.gltf", [](GltfBuilder& g) { return g.json(); }, 1),
       {"Error loading mesh group: {dir}/lines.gltf, mesh 0 primitive 0", "mode LINES (1) is not supported"}},
      {"refused_points", Tool::bench, json_file("points.gltf", [](GltfBuilder& g) { return g.json(); }, 0),
       {"mesh 0 primitive 0", "mode POINTS (0) is not supported"}},
      {"refused_web_image", Tool::bench, json_file("web.gltf", [](GltfBuilder& g) {
         // The text that must be absent, "/http:", would appear if the address were joined to the
         // scene's directory as if it were a relative path.
         g.add_image_uri("http://example.com/bark.png");
         g.add_material("bark", 0);
         return g.json();
       }), {"Error loading texture: {dir}/web.gltf, image 0 (http://example.com/bark.png)",
            "not a local file path"}, "/http:"},
      {"refused_missing_bin", Tool::bench, json_file("nobin.gltf", [](GltfBuilder& g) {
         // The byte length stays right, so the missing file is the one thing wrong with this
         // buffer. The real .bin is still written, but the document does not name it.
         return g.json(fmt::format(R"({{"uri":"absent.bin","byteLength":{}}})", g.bin.size()));
       }), {"Error loading mesh group: {dir}/nobin.gltf, mesh 0 primitive 0", "a buffer file does not open",
            "{dir}/absent.bin"}},
      {"refused_garbage_shader", Tool::bench, with_shader("garbage_shader", random_bytes(4096)),
       {"Invalid shader spirv: ./src/shaders/bin/mesh_draw.frag.spv: magic number"}},
      {"refused_odd_shader", Tool::bench, with_shader("odd_shader", random_bytes(4098)),
       {"size is not a positive multiple of 4 bytes: ./src/shaders/bin/mesh_draw.frag.spv (4098 bytes)"}},
      {"refused_program_garbage_shader", Tool::program, with_shader("program_garbage_shader", random_bytes(4096)),
       {"Invalid shader spirv: ./src/shaders/bin/mesh_draw.frag.spv: magic number"}},
      {"refused_program_truncated_glb", Tool::program,
       [&](const fs::path& dir, fs::path& cwd) {
         // This case passes no arguments, so the program opens its default scene, a path relative
         // to the working directory. The broken file is therefore put at exactly that path.
         cwd = dir;
         fs::create_directories(dir / "assets/forest_new");
         // The program must also find its shaders from the new working directory. A link is
         // enough, as nothing below it is changed.
         fs::create_directory_symlink(fs::current_path() / "src", dir / "src");
         // GLB content under a .gltf name: the expected message speaks of a GLB container, so the
         // content decides the format and not the extension.
         const fs::path glb = one_triangle().write_glb(dir / "assets/forest_new", "forest_leaves_twofaced.gltf");
         fs::resize_file(glb, fs::file_size(glb) / 2);
         return std::string("assets/forest_new/forest_leaves_twofaced.gltf");
       },
       {"could not import ./assets/forest_new/forest_leaves_twofaced.gltf: parse_failed (not a valid glTF asset: "
        "invalid GLB container)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = test_directory(std::string(c.name) + "_scene");
    const auto in_dir = [&](std::string text) {
      // Searches from the start after each replacement, so it ends only if the directory's own
      // path does not contain "{dir}".
      for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
        text.replace(at, 5, dir.string());
      }
      return text;
    };
    // Stays empty unless the writer sets it.
    fs::path cwd;
    const std::string file = c.write(dir, cwd);
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments) arguments.push_back(in_dir(argument));
    // One frame of 64x48 keeps the run short even if a scene is accepted by mistake.
    const BenchRun run =
        c.tool == Tool::bench
            ? run_bench(c.name, {"--scene", (dir / file).string(), "--width", "64", "--height", "48", "--frames", "1"},
                        cwd)
            : run_program(QUENMIRE_EXECUTABLE, c.name, arguments, cwd);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    for (const std::string& text : c.fragments) {
      const std::string fragment = in_dir(text);
      EXPECT_NE(run.output.find(fragment), std::string::npos) << "missing: " << fragment << "\nin: " << run.output;
    }
    // An empty string is found at position 0 of any text, so without this condition the check
    // would fail for the cases that leave `absent` out.
    if (!c.absent.empty()) {
      EXPECT_EQ(run.output.find(c.absent), std::string::npos) << run.output;
    }
    // A refusal must also leave Vulkan in order: apart from the filtered messages, the validation
    // layers may report nothing.
    EXPECT_EQ(without_bindless_false_positives(run.validation_messages), "");
  }
}

// The colour at the centre of a small frame of `scene`, seen from above its
// ground; the whole frame through `whole`.
std::optional<std::array<float, 3>> centre_of(const std::string& name, const FixtureScene& scene,
                                              Image* whole = nullptr) {
  // A failed render gives an empty result and leaves `whole` untouched, so callers assert on the
  // result before they use either.
  const std::optional<Image> image = render_small_frame(name, write_fixture_scene(scene, test_directory(name + "_scene")));
  if (!image) return std::nullopt;
  if (whole) *whole = *image;
  return centre_colour(*image);
}

void expect_near(const std::array<float, 3>& a, const std::array<float, 3>& b, float tolerance) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], tolerance) << "channel " << c;
}

TEST(UnusualScenes, RenderAsGltfMeansThem) {
  // Without a material the ground is the glTF default material: white, no
  // normal map; as a white texture with a flat normal map.
  FixtureScene white;
  white.base_colour = {255, 255, 255};
  const auto textured = centre_of("unusual_white_texture", white);
  FixtureScene plain;
  plain.with_material = false;
  const auto untextured = centre_of("unusual_no_material", plain);
  // Ends the test here if a render failed, since the next line dereferences both results.
  ASSERT_TRUE(textured && untextured);
  expect_near(*untextured, *textured, 3.0f / 255.0f);

  // A strip and a fan draw the same two triangles as the list.
  FixtureScene list;
  const auto listed = centre_of("unusual_list", list);
  // In glTF 5 is a triangle strip and 6 a triangle fan.
  for (const uint32_t mode : {5u, 6u}) {
    SCOPED_TRACE(mode);
    FixtureScene other;
    other.ground_mode = mode;
    const auto drawn = centre_of(fmt::format("unusual_mode_{}", mode), other);
    ASSERT_TRUE(listed && drawn);
    expect_near(*drawn, *listed, 1.0f / 255.0f);
  }

  // A mesh that no node shows: nothing is drawn, the frame is the one of a
  // file with nothing at all in it (which differs from the ground's).
  FixtureScene hidden;
  hidden.with_nodes = false;
  Image unshown, ground;
  ASSERT_TRUE(centre_of("unusual_no_nodes", hidden, &unshown));
  ASSERT_TRUE(centre_of("unusual_ground", list, &ground));
  const fs::path nothing = test_directory("unusual_nothing_scene") / "nothing.gltf";
  // The asset version is all that glTF requires of a document. The temporary stream is closed, and
  // the text written, before the next line renders the file.
  std::ofstream(nothing) << R"({"asset":{"version":"2.0"}})";
  const std::optional<Image> empty = render_small_frame("unusual_nothing", nothing);
  ASSERT_TRUE(empty);
  // The loop below indexes both images with the same i, so their sizes have to agree first.
  ASSERT_EQ(empty->pixels.size(), unshown.pixels.size());
  // `largest` is the worst single channel against the frame without nodes, so one stray pixel is
  // enough to fail. `difference` is a sum over the frame and becomes a mean below.
  float largest = 0.0f, difference = 0.0f;
  for (size_t i = 0; i < empty->pixels.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      largest = std::max(largest, std::abs(empty->pixels[i][c] - unshown.pixels[i][c]));
      difference += std::abs(empty->pixels[i][c] - ground.pixels[i][c]);
    }
  }
  EXPECT_LE(largest, 1.0f / 255.0f) << "the frame without nodes is not the empty frame";
  // Guards the check above, which would also pass if nothing were ever drawn. The sum is divided
  // by pixels and not by channels, so 0.02 in each of three channels counts as 0.06 and passes.
  EXPECT_GT(difference / float(empty->pixels.size()), 0.05f) << "the ground looks like the empty frame";
}

}  // namespace
}  // namespace qm_test
