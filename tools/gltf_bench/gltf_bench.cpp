// Parse-and-build-model speed: qm::gltf::Parser against tinygltf on the same
// files. Both read from memory (JSON text, GLB bytes) or from a file; the
// document's buffer is external (.bin) or the GLB's BIN chunk, its images sit
// in buffer views. tinygltf is given a no-op image decoder, but it still reads
// external buffer files and copies the BIN chunk into its model; our parser
// loads no buffer at all, which is the difference the program relies on.
#include <benchmark/benchmark.h>
#include <tiny_gltf.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gltf/gltf.h"
#include "synthetic_gltf.h"

namespace {

namespace fs = std::filesystem;
using qm::gltf_bench::SyntheticSize;

// Builds two synthetic glTF documents, checks that both readers accept them, then times each
// reader on the same bytes. A Fixture holds one document as JSON text, as a GLB and as files on
// disk, so no benchmark has to prepare input while the clock runs. The six reader functions share
// one signature, which lets main register each of them for each fixture from a table. The fixtures
// and their directory have to last until the benchmarks have run, because the registered functions
// refer to both.
struct Fixture {
  std::string name;
  fs::path json_path;  // the .gltf file, its .bin beside it
  std::string json;
  std::vector<unsigned char> glb;
  qm::gltf::DataBuffer json_data;
  qm::gltf::DataBuffer glb_data;
};

// Reports success without touching the image, so tinygltf carries on with the document and no time
// for decoding pictures enters its figures.
bool no_image_loader(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int,
                     void*) {
  return true;
}

// The span only points at the caller's memory and owns nothing, so that memory has to outlive its
// use.
std::span<const std::byte> as_bytes(const void* data, size_t size) {
  return {static_cast<const std::byte*>(data), size};
}

void write_file(const fs::path& path, const void* data, size_t size) {
  std::ofstream file(path, std::ios::binary);
  file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Generates the document twice from the same size: once with its buffer in a separate file, for
// the JSON runs, and once for packing into a GLB. The JSON goes both to disk and into json_data,
// so the memory and file runs read the same text.
Fixture make_fixture(const std::string& name, const SyntheticSize& size, const fs::path& dir) {
  Fixture f;
  f.name = name;
  const std::string bin_name = name + ".bin";
  const auto external = qm::gltf_bench::make_synthetic_gltf(size, false, bin_name);
  const auto binary = qm::gltf_bench::make_synthetic_gltf(size, true, bin_name);
  f.json = external.json;
  f.glb = qm::gltf_bench::make_glb(binary.json, binary.bin);
  f.json_path = dir / (name + ".gltf");
  write_file(f.json_path, f.json.data(), f.json.size());
  // The buffer file is needed by the in-memory JSON runs too: tinygltf opens it through the base
  // directory while it parses. Its name has to be the one passed to the generator above.
  write_file(dir / bin_name, external.bin.data(), external.bin.size());
  f.json_data.load_from_bytes(as_bytes(f.json.data(), f.json.size()), f.json_path);
  f.glb_data.load_from_bytes(as_bytes(f.glb.data(), f.glb.size()), dir / (name + ".glb"));
  return f;
}

tinygltf::TinyGLTF make_tinygltf() {
  tinygltf::TinyGLTF loader;
  loader.SetImageLoader(no_image_loader, nullptr);
  return loader;
}

// Both readers must take the document and agree on what is in it.
bool check_fixture(const Fixture& f) {
  qm::gltf::Parser parser;
  const auto ours = parser.load_gltf(f.json_data, f.json_path.parent_path());
  const auto ours_glb = parser.load_binary_gltf(f.glb_data, f.json_path.parent_path());
  tinygltf::TinyGLTF loader = make_tinygltf();
  tinygltf::Model model;
  std::string err, warn;
  const bool ok = loader.LoadASCIIFromString(&model, &err, &warn, f.json.data(),
                                             static_cast<unsigned int>(f.json.size()),
                                             f.json_path.parent_path().string());
  // This has to come before the counts are compared, since ours.get() below is used only once
  // parsing is known to have succeeded.
  if (!ours.has_value() || !ours_glb.has_value() || !ok) {
    std::fprintf(stderr, "%s: ours %s, ours (GLB) %s, tinygltf %s %s\n", f.name.c_str(),
                 std::string(to_string(ours.error())).c_str(), std::string(to_string(ours_glb.error())).c_str(),
                 ok ? "ok" : "failed", err.c_str());
    return false;
  }
  const auto& a = ours.get();
  // Compares element counts, not contents, and takes them from the two JSON parses; the GLB has
  // only to parse. Different counts would mean that the readers do different amounts of work,
  // which would make their times no fair comparison.
  const bool same = a.nodes.size() == model.nodes.size() && a.accessors.size() == model.accessors.size() &&
                    a.buffer_views.size() == model.bufferViews.size() && a.meshes.size() == model.meshes.size() &&
                    a.materials.size() == model.materials.size() && a.images.size() == model.images.size();
  std::printf("%-6s JSON %.2f MB, GLB %.2f MB: %zu nodes, %zu accessors, %zu buffer views, %zu meshes, %zu images\n",
              f.name.c_str(), double(f.json.size()) / 1e6, double(f.glb.size()) / 1e6, a.nodes.size(),
              a.accessors.size(), a.buffer_views.size(), a.meshes.size(), a.images.size());
  if (!same) std::fprintf(stderr, "%s: the two readers disagree on the element counts\n", f.name.c_str());
  return same;
}

void ours_json(benchmark::State& state, const Fixture& f) {
  // One parser serves all iterations, so its construction is not timed. The asset is made inside
  // the loop, so building and destroying it is.
  qm::gltf::Parser parser;
  for (auto _ : state) {
    auto asset = parser.load_gltf(f.json_data, f.json_path.parent_path());
    benchmark::DoNotOptimize(asset);
  }
  // Counts the JSON text alone, not the .bin, for both readers. That keeps their bytes per second
  // comparable even though only tinygltf loads the buffer.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.json.size()));
}

void tiny_json(benchmark::State& state, const Fixture& f) {
  tinygltf::TinyGLTF loader = make_tinygltf();
  const std::string base_dir = f.json_path.parent_path().string();
  for (auto _ : state) {
    // A fresh model for each pass keeps one parse from adding to or reusing the storage of the
    // last; its destruction is timed, as the asset's is in ours_json.
    tinygltf::Model model;
    std::string err, warn;
    benchmark::DoNotOptimize(loader.LoadASCIIFromString(&model, &err, &warn, f.json.data(),
                                                        static_cast<unsigned int>(f.json.size()), base_dir));
    benchmark::DoNotOptimize(model);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.json.size()));
}

void ours_glb(benchmark::State& state, const Fixture& f) {
  qm::gltf::Parser parser;
  for (auto _ : state) {
    auto asset = parser.load_binary_gltf(f.glb_data, f.json_path.parent_path());
    benchmark::DoNotOptimize(asset);
  }
  // The GLB's full size is counted here, BIN chunk included, so this rate is not comparable with
  // that of the JSON runs.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.glb.size()));
}

void tiny_glb(benchmark::State& state, const Fixture& f) {
  tinygltf::TinyGLTF loader = make_tinygltf();
  for (auto _ : state) {
    tinygltf::Model model;
    std::string err, warn;
    // No base directory is passed, unlike in tiny_json, because the buffer travels inside the GLB.
    benchmark::DoNotOptimize(loader.LoadBinaryFromMemory(&model, &err, &warn, f.glb.data(),
                                                         static_cast<unsigned int>(f.glb.size())));
    benchmark::DoNotOptimize(model);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.glb.size()));
}

// From the file on disk: reading included.
void ours_file(benchmark::State& state, const Fixture& f) {
  qm::gltf::Parser parser;
  for (auto _ : state) {
    // Created inside the loop so that each pass reads the file again; a buffer kept outside would
    // turn this into ours_json.
    qm::gltf::DataBuffer data;
    if (!data.load_from_file(f.json_path)) state.SkipWithError("file unreadable");
    auto asset = parser.load_gltf(data, f.json_path.parent_path());
    benchmark::DoNotOptimize(asset);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.json.size()));
}

void tiny_file(benchmark::State& state, const Fixture& f) {
  tinygltf::TinyGLTF loader = make_tinygltf();
  for (auto _ : state) {
    tinygltf::Model model;
    std::string err, warn;
    // Takes the path alone: tinygltf opens the file itself and looks for the .bin in the same
    // directory.
    benchmark::DoNotOptimize(loader.LoadASCIIFromFile(&model, &err, &warn, f.json_path.string()));
    benchmark::DoNotOptimize(model);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.json.size()));
}

constexpr const char* USAGE = R"(usage: gltf_bench [Google Benchmark options]
Times the glTF reader (qm::gltf::Parser) against tinygltf on two synthetic
documents it writes into the temporary directory's qm_gltf_bench first:
"small" (40 nodes, 8 meshes, 4 materials, 8 images; about 0.02 MB of JSON)
and "large" (40000 nodes, 6000 meshes, 500 materials, 1000 images; about
19 MB of JSON, a 20 MB GLB). Each is read from memory (JSON text, GLB bytes)
and from its file: benchmarks small|large / json_memory|glb_memory|json_file
/ quenmire|tinygltf, reported in milliseconds.
Options (Google Benchmark's; the library also takes a few rarer ones, such
as --benchmark_enable_random_interleaving and --benchmark_time_unit):
  --benchmark_filter=REGEX      only the benchmarks whose name matches REGEX,
                                for example large/json (default: all)
  --benchmark_list_tests={true|false}
                                list the benchmark names and stop (default
                                false)
  --benchmark_min_time=SECONDS  least time spent on each benchmark, above 0
                                (default 0.5)
  --benchmark_repetitions=N     runs of each benchmark, 1 or more (default
                                1); more add mean, median and deviation
  --benchmark_format={console|json|csv}
                                report format (default console)
  --benchmark_out=FILE          also write the report to FILE (default: none)
  --benchmark_out_format={json|console|csv}
                                format of that file (default json)
  --help                        this text
)";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Looked for before Initialize, because Google Benchmark answers --help itself with its own
    // text and would end the program.
    if (std::string_view(argv[i]) == "--help") {
      std::fputs(USAGE, stdout);
      return 0;
    }
  }
  // Flags are read before the 20 MB document is built, so a wrong one
  // stops the program at once.
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so whatever is left after the program
  // name is a mistake.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  const fs::path dir = fs::temp_directory_path() / "qm_gltf_bench";
  fs::create_directories(dir);
  std::vector<Fixture> fixtures;
  fixtures.push_back(make_fixture("small", {.nodes = 40, .meshes = 8, .materials = 4, .images = 8}, dir));
  fixtures.push_back(
      make_fixture("large", {.nodes = 40000, .meshes = 6000, .materials = 500, .images = 1000}, dir));
  // Both documents are checked before anything is timed, so a reader that rejects its input cannot
  // show up as a fast one.
  for (const Fixture& f : fixtures) {
    if (!check_fixture(f)) return 1;
  }

  using Run = void (*)(benchmark::State&, const Fixture&);
  const std::pair<const char*, Run> runs[] = {
      {"json_memory/quenmire", ours_json}, {"json_memory/tinygltf", tiny_json},
      {"glb_memory/quenmire", ours_glb},   {"glb_memory/tinygltf", tiny_glb},
      {"json_file/quenmire", ours_file},   {"json_file/tinygltf", tiny_file},
  };
  for (const Fixture& f : fixtures) {
    for (const auto& [label, reader] : runs) {
      // Names come out as "large/json_memory/quenmire", the form that --benchmark_filter matches.
      // The lambda keeps a reference to the fixture, which stays valid because the vector no
      // longer grows after the two push_backs above; the function pointer is copied, as its loop
      // variable is gone by the time the benchmark runs.
      benchmark::RegisterBenchmark((f.name + "/" + label).c_str(), [&f, run = reader](benchmark::State& state) {
        run(state, f);
      })->Unit(benchmark::kMillisecond);
    }
  }
  // Registration only stored the functions; they run here, while fixtures is still alive.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Has to follow the runs: the json_file benchmarks read from this directory, and so does
  // tinygltf's json_memory one, for the .bin.
  fs::remove_all(dir);
  return 0;
}
