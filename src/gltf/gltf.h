#pragma once
// A glTF 2.0 reader on simdjson: JSON glTF and the GLB container.
//
// The parser builds the model below and loads no buffer and no image: buffer
// and image data stay where the file says they are (a URI, a buffer view, the
// BIN chunk of a GLB). Embedded base64 `data:` URIs are the exception: they
// are decoded into memory, since there is no file to read them from later.
// Errors are results, never exceptions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::gltf {

enum class FileType { json, glb, invalid };

// JSON glTF (first non-blank byte '{'), GLB (magic "glTF"), or neither.
FileType determine_file_type(std::span<const std::byte> data);

enum class MimeType { none, jpeg, png, ktx2, dds, webp, gltf_buffer, octet_stream };

// A URI as the file states it, with percent-decoding on demand.
class Uri {
 public:
  Uri() = default;
  explicit Uri(std::string text);
  const std::string& raw() const { return text_; }
  // A relative or absolute file path (no scheme other than "file:"), not a
  // data URI or a network address.
  bool is_local_path() const;
  bool is_data() const;
  // The percent-decoded path ("file:" scheme stripped).
  std::filesystem::path fspath() const;

 private:
  std::string text_;
};

// Data stored in a buffer view of the file (images only).
struct SourceBufferView {
  size_t buffer_view = 0;
  MimeType mime_type = MimeType::none;
};
// Data in a file: `uri` resolved against the glTF file's directory, starting
// `file_byte_offset` bytes into it. A GLB's BIN chunk is the .glb itself at
// the chunk's offset.
struct SourceUri {
  uint64_t file_byte_offset = 0;
  Uri uri;
  MimeType mime_type = MimeType::none;
};
// Bytes decoded from a base64 data URI.
struct SourceBytes {
  std::vector<std::byte> bytes;
  MimeType mime_type = MimeType::none;
};
using DataSource = std::variant<std::monostate, SourceBufferView, SourceUri, SourceBytes>;

struct Buffer {
  uint64_t byte_length = 0;
  DataSource data;
  std::string name;
};

struct BufferView {
  size_t buffer = 0;
  uint64_t byte_offset = 0;
  uint64_t byte_length = 0;
  std::optional<uint64_t> byte_stride;
  std::string name;
};

enum class ComponentType : uint32_t {
  invalid = 0,
  byte = 5120,
  unsigned_byte = 5121,
  short_ = 5122,
  unsigned_short = 5123,
  unsigned_int = 5125,
  float_ = 5126,
  double_ = 5130,  // accepted only with Options::allow_double
};
// Bytes per component; 0 for invalid.
uint32_t component_size(ComponentType type);

enum class AccessorType { invalid, scalar, vec2, vec3, vec4, mat2, mat3, mat4 };
// Components per element; 0 for invalid.
uint32_t component_count(AccessorType type);

// The elements a sparse accessor replaces: `count` element indices
// (unsigned byte, short or int, strictly increasing) in one buffer view and
// as many elements of the accessor's own type in another.
struct SparseAccessor {
  uint64_t count = 0;
  size_t indices_view = 0;
  uint64_t indices_byte_offset = 0;
  ComponentType index_type = ComponentType::invalid;
  size_t values_view = 0;
  uint64_t values_byte_offset = 0;
};

struct Accessor {
  uint64_t byte_offset = 0;
  uint64_t count = 0;
  AccessorType type = AccessorType::invalid;
  ComponentType component_type = ComponentType::invalid;
  bool normalized = false;
  std::optional<size_t> buffer_view;  // none: every element is zero
  std::optional<SparseAccessor> sparse;
  std::string name;
};

struct Image {
  DataSource data;
  std::string name;
};

struct Texture {
  std::optional<size_t> image_index;
  std::optional<size_t> sampler_index;
  std::string name;
};

struct TextureInfo {
  size_t texture_index = 0;
  size_t tex_coord = 0;
};

enum class AlphaMode { opaque, mask, blend };

struct Material {
  std::optional<TextureInfo> base_color_texture;  // pbrMetallicRoughness
  std::optional<TextureInfo> normal_texture;
  std::array<float, 4> base_color_factor{1.0f, 1.0f, 1.0f, 1.0f};  // linear RGBA
  AlphaMode alpha_mode = AlphaMode::opaque;
  float alpha_cutoff = 0.5f;
  bool double_sided = false;
  // The names in the material's own "extensions" object and in those of
  // its base colour and normal texture references, in file order.
  std::vector<std::string> extensions;
  std::string name;
};

struct Attribute {
  std::string name;
  size_t accessor = 0;
};

// The topology of a primitive, with glTF's numbers.
enum class PrimitiveMode : uint32_t {
  points = 0,
  lines = 1,
  line_loop = 2,
  line_strip = 3,
  triangles = 4,
  triangle_strip = 5,
  triangle_fan = 6,
};
// glTF's name of the mode ("POINTS", ..., "TRIANGLE_FAN").
std::string_view to_string(PrimitiveMode mode);

struct Primitive {
  std::vector<Attribute> attributes;
  std::optional<size_t> indices_accessor;
  std::optional<size_t> material_index;
  PrimitiveMode mode = PrimitiveMode::triangles;
  // Exact, case-sensitive match; null when absent.
  const Attribute* find_attribute(std::string_view name) const;
};

struct Mesh {
  std::vector<Primitive> primitives;
  std::string name;
};

struct TRS {
  std::array<float, 3> translation{0.0f, 0.0f, 0.0f};
  std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f};  // x, y, z, w
  std::array<float, 3> scale{1.0f, 1.0f, 1.0f};
};
using Matrix = std::array<float, 16>;  // column-major

struct Node {
  std::optional<size_t> mesh_index;
  std::optional<size_t> camera_index;
  std::optional<size_t> light_index;  // KHR_lights_punctual, when enabled
  std::vector<size_t> children;
  std::variant<TRS, Matrix> transform;
  std::string name;
};

struct Scene {
  std::vector<size_t> nodes;
  std::string name;
};

struct Asset {
  std::vector<Buffer> buffers;
  std::vector<BufferView> buffer_views;
  std::vector<Accessor> accessors;
  std::vector<Image> images;
  std::vector<Texture> textures;
  std::vector<Material> materials;
  std::vector<Mesh> meshes;
  std::vector<Node> nodes;
  std::vector<Scene> scenes;
  std::optional<size_t> default_scene;
  size_t camera_count = 0;
  std::vector<std::string> extensions_used;
};

enum class Error {
  none,
  invalid_json,        // not parseable as JSON
  invalid_gltf,        // JSON but not a valid glTF document (wrong types, bad indices, ...)
  invalid_glb,         // malformed GLB container
  missing_asset,       // no "asset" member (only when required)
  unsupported_version, // asset.version is not 2.x
  missing_extension,   // extensionsRequired names an extension we do not support
  invalid_data_uri,    // a data: URI that does not decode
};
std::string_view to_string(Error error);

// The value or an error. An error may carry where in the document it lies
// and what is wrong there ("accessors[2]: ...", or the name of a required
// extension).
template <typename T>
class Expected {
 public:
  Expected(T value) : v_(std::move(value)) {}
  Expected(Error error, std::string detail = {}) : v_(error), detail_(std::move(detail)) {}
  Error error() const { return std::holds_alternative<T>(v_) ? Error::none : std::get<Error>(v_); }
  const std::string& detail() const { return detail_; }
  bool has_value() const { return std::holds_alternative<T>(v_); }
  T& get() { return std::get<T>(v_); }
  const T& get() const { return std::get<T>(v_); }

 private:
  std::variant<T, Error> v_;
  std::string detail_;
};

// The whole file in memory, padded for simdjson: the bytes are followed by
// zeroed padding that the JSON parser may read past the end of the span.
class DataBuffer {
 public:
  // Reads the file from byte_offset to its end; false when the file cannot
  // be read or is shorter than byte_offset.
  bool load_from_file(const std::filesystem::path& path, uint64_t byte_offset = 0);
  // origin: the file the bytes stand for; a GLB's BIN chunk refers to it.
  bool load_from_bytes(std::span<const std::byte> bytes, const std::filesystem::path& origin = {});
  std::span<const std::byte> bytes() const;
  // The file the bytes came from, and where in it they start.
  const std::filesystem::path& path() const { return path_; }
  uint64_t file_byte_offset() const { return file_byte_offset_; }

 private:
  std::vector<std::byte> data_;  // size() + padding
  size_t size_ = 0;
  std::filesystem::path path_;
  uint64_t file_byte_offset_ = 0;
};

struct Options {
  bool require_asset_member = false;  // the program passes false
  bool allow_double = true;           // accept component type 5130 (double)
};

class Parser {
 public:
  explicit Parser(uint64_t extensions = 0);
  // directory: where relative URIs resolve (kept by callers, not read here).
  Expected<Asset> load_gltf(const DataBuffer& data, const std::filesystem::path& directory,
                            Options options = {});
  Expected<Asset> load_binary_gltf(const DataBuffer& data, const std::filesystem::path& directory,
                                   Options options = {});

 private:
  // Extensions the caller enables. The reader implements none, so every
  // name in extensionsRequired gives missing_extension, with the first such
  // name as the error's detail.
  [[maybe_unused]] uint64_t extensions_ = 0;
};

}  // namespace qm::gltf
