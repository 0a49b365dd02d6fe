// JSON glTF and GLB reading on simdjson's DOM, with its error-code interface
// only: nothing here throws, every fault of the input becomes an Error.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "gltf/gltf.h"
#include "gltf/uri_text.h"

// Returns the error of an expression that yields one.
#define QM_GLTF_TRY(expr)                                \
  do {                                                   \
    if (const Error error_ = (expr); error_ != Error::none) \
      return error_;                                     \
  } while (false)

namespace qm::gltf {
namespace {

namespace dom = simdjson::dom;

// Tells the readers below what a missing member means: invalid_gltf for a required one, no error
// for an optional one. A member that is present with the wrong type is an error either way.
enum class Need { optional, required };

// The BIN chunk of a GLB: the data of the buffer that has no uri.
struct BinChunk {
  // Counted from the start of the file, not of the JSON or of the chunk header. In a GLB that
  // starts at file offset 0 and has 100 bytes of JSON, the chunk data starts at 12 + 8 + 100 + 8 =
  // 128.
  uint64_t file_byte_offset = 0;
  uint64_t length = 0;
  Uri uri;
};

// What the container around the JSON text supplies.
struct Container {
  // When false, a buffer 0 without uri is accepted and keeps no source. When true, the same buffer
  // is an error unless `bin` is set and long enough.
  bool binary = false;         // a GLB: buffer 0 without uri is the BIN chunk
  std::optional<BinChunk> bin;
};

// ---- member access ---------------------------------------------------------

// The exact number of elements: simdjson's size() saturates at 0xFFFFFF.
size_t element_count(dom::array list) {
  // Callers size vectors with this count and then write one slot per element, so a saturated value
  // would let them run past the end. Only lists of 16777215 elements or more pay for the walk.
  const size_t saturated = list.size();
  if (saturated < 0xFFFFFF) return saturated;
  size_t count = 0;
  for ([[maybe_unused]] dom::element item : list) ++count;
  return count;
}

// A key holding JSON null counts as found. The typed read that follows then rejects it, so null is
// not a way to leave a member out.
bool find(dom::object object, std::string_view key, dom::element& out) {
  return object.at_key(key).get(out) == simdjson::SUCCESS;
}

// Result for a key that is not there. In the optional case callers return before touching `out`,
// so whatever default it held stays in force.
Error absent(Need need) { return need == Need::required ? Error::invalid_gltf : Error::none; }

// Negative numbers and numbers written with a fraction, such as 3.0, are rejected, because
// get_uint64 does not convert doubles. An absent optional member leaves `out` as it was.
Error read_uint(dom::object object, std::string_view key, uint64_t& out, Need need = Need::optional) {
  dom::element value;
  if (!find(object, key, value)) return absent(need);
  return value.get_uint64().get(out) == simdjson::SUCCESS ? Error::none : Error::invalid_gltf;
}

// The base of the index readers: every index stored through it is below `limit`, so later code may
// subscript without checking again. With a limit of 0, the case of an absent or empty target list,
// every index is rejected.
Error read_index(dom::element value, size_t limit, size_t& out) {
  uint64_t index = 0;
  if (value.get_uint64().get(index) != simdjson::SUCCESS || index >= limit) return Error::invalid_gltf;
  out = static_cast<size_t>(index);
  return Error::none;
}

// The type of `out` picks the overload and with it the rule for absence: a plain size_t makes the
// member required, the std::optional form below makes it optional. Changing a field's type
// therefore changes what input is accepted.
Error read_index(dom::object object, std::string_view key, size_t limit, size_t& out) {
  dom::element value;
  if (!find(object, key, value)) return Error::invalid_gltf;
  return read_index(value, limit, out);
}

// Reads into a local first, so `out` is set only by a valid index and stays as it was when the key
// is absent.
Error read_index(dom::object object, std::string_view key, size_t limit, std::optional<size_t>& out) {
  dom::element value;
  if (!find(object, key, value)) return Error::none;
  size_t index = 0;
  QM_GLTF_TRY(read_index(value, limit, index));
  out = index;
  return Error::none;
}

// Each entry is checked against `limit`, but duplicates are kept; node_tree_is_acyclic rejects
// them for node children. A bad entry stops the read with the earlier ones already in `out`.
Error read_index_list(dom::object object, std::string_view key, size_t limit, std::vector<size_t>& out) {
  dom::element value;
  if (!find(object, key, value)) return Error::none;
  dom::array list;
  if (value.get_array().get(list) != simdjson::SUCCESS) return Error::invalid_gltf;
  out.reserve(element_count(list));
  for (dom::element item : list) {
    size_t index = 0;
    QM_GLTF_TRY(read_index(item, limit, index));
    out.push_back(index);
  }
  return Error::none;
}

// The view points into memory owned by the dom::parser, so it must be copied before parse_document
// returns. An absent optional member leaves `out` untouched, which read_alpha_mode uses to supply
// its default.
Error read_string(dom::object object, std::string_view key, std::string_view& out, Need need = Need::optional) {
  dom::element value;
  if (!find(object, key, value)) return absent(need);
  return value.get_string().get(out) == simdjson::SUCCESS ? Error::none : Error::invalid_gltf;
}

// Copies the text, so the result outlives the parser. Unlike the view overload, an absent member
// overwrites `out` with an empty string.
Error read_string(dom::object object, std::string_view key, std::string& out) {
  std::string_view text;
  QM_GLTF_TRY(read_string(object, key, text));
  out.assign(text);
  return Error::none;
}

// Only JSON true and false are accepted, not 0 or 1. An absent member keeps the default already in
// `out`.
Error read_bool(dom::object object, std::string_view key, bool& out) {
  dom::element value;
  if (!find(object, key, value)) return Error::none;
  return value.get_bool().get(out) == simdjson::SUCCESS ? Error::none : Error::invalid_gltf;
}

// Leaves `out` empty when the key is absent, so a caller that needs the member must test for that
// itself, as read_asset, read_sparse and read_primitive do.
Error read_object(dom::object object, std::string_view key, std::optional<dom::object>& out) {
  dom::element value;
  if (!find(object, key, value)) return Error::none;
  dom::object member;
  if (value.get_object().get(member) != simdjson::SUCCESS) return Error::invalid_gltf;
  out = member;
  return Error::none;
}

// An array member; absent reads as empty.
Error read_array(dom::object object, std::string_view key, std::optional<dom::array>& out) {
  dom::element value;
  if (!find(object, key, value)) return Error::none;
  dom::array member;
  if (value.get_array().get(member) != simdjson::SUCCESS) return Error::invalid_gltf;
  out = member;
  return Error::none;
}

// A number within float range.
Error to_float(dom::element item, float& out) {
  // get_double also accepts integers, so 1 and 1.0 read alike. The range test comes before the
  // cast because converting a double beyond float range, such as 1e39, is undefined behaviour.
  double number = 0.0;
  if (item.get_double().get(number) != simdjson::SUCCESS ||
      std::fabs(number) > double(std::numeric_limits<float>::max())) {
    return Error::invalid_gltf;
  }
  out = static_cast<float>(number);
  return Error::none;
}

Error read_float(dom::object object, std::string_view key, float& out) {
  dom::element value;
  if (!find(object, key, value)) return Error::none;
  return to_float(value, out);
}

// A fixed-length array of numbers, each within float range.
template <size_t N>
Error read_floats(dom::object object, std::string_view key, std::array<float, N>& out) {
  dom::element value;
  if (!find(object, key, value)) return Error::none;
  dom::array list;
  // The length must match exactly, for example 4 for a baseColorFactor and 16 for a matrix. This
  // test also keeps out[i++] below inside the array.
  if (value.get_array().get(list) != simdjson::SUCCESS || element_count(list) != N) return Error::invalid_gltf;
  size_t i = 0;
  // The macro evaluates its argument once, so `i` advances by one per element. A bad number leaves
  // the earlier slots already overwritten, which is harmless because the error ends the whole
  // read.
  for (dom::element item : list) QM_GLTF_TRY(to_float(item, out[i++]));
  return Error::none;
}

// ---- value tables ----------------------------------------------------------

AccessorType accessor_type_from_string(std::string_view text) {
  // Matching is exact and case-sensitive: "vec3" falls through to invalid, which read_accessor
  // turns into an error.
  constexpr std::array<std::pair<std::string_view, AccessorType>, 7> names{{
      {"SCALAR", AccessorType::scalar},
      {"VEC2", AccessorType::vec2},
      {"VEC3", AccessorType::vec3},
      {"VEC4", AccessorType::vec4},
      {"MAT2", AccessorType::mat2},
      {"MAT3", AccessorType::mat3},
      {"MAT4", AccessorType::mat4},
  }};
  for (const auto& [name, type] : names) {
    if (text == name) return type;
  }
  return AccessorType::invalid;
}

// Maps the glTF component type numbers. Type 5130, double, is accepted only on request: accessors
// pass the caller's option, sparse indices pass false.
ComponentType component_type_from_number(uint64_t value, bool allow_double) {
  switch (value) {
    case 5120: return ComponentType::byte;
    case 5121: return ComponentType::unsigned_byte;
    case 5122: return ComponentType::short_;
    case 5123: return ComponentType::unsigned_short;
    case 5125: return ComponentType::unsigned_int;
    case 5126: return ComponentType::float_;
    case 5130: return allow_double ? ComponentType::double_ : ComponentType::invalid;
    default: return ComponentType::invalid;
  }
}

// Bytes of one element; matrix columns start on 4-byte boundaries.
uint64_t element_size(AccessorType type, ComponentType component) {
  const uint64_t size = component_size(component);
  // Rounds a column up to a multiple of 4 bytes. A mat3 of unsigned bytes has 3-byte columns
  // padded to 4, so it takes 12 bytes rather than 9; with unsigned shorts the columns go from 6 to
  // 8 and it takes 24. Columns of 4-byte components gain no padding.
  const auto column = [&](uint64_t rows) { return (rows * size + 3) / 4 * 4; };
  switch (type) {
    case AccessorType::mat2: return 2 * column(2);
    case AccessorType::mat3: return 3 * column(3);
    case AccessorType::mat4: return 4 * column(4);
    default: return component_count(type) * size;
  }
}

// ---- the document ----------------------------------------------------------

class DocumentReader {
 public:
  // Keeps references to both arguments, so they must outlive the reader.
  DocumentReader(const Options& options, const Container& container) : options_(options), container_(container) {}

  // Where the last error lies and what is wrong there; empty when the
  // document gives no more than the error itself.
  const std::string& detail() const { return detail_; }

  // The order of the reads matters: each list is checked against the sizes, and sometimes the
  // contents, of lists read before it. Accessors need buffer views, which need buffers; textures
  // need images and the sampler count; meshes need accessors and materials; nodes need meshes and
  // cameras. Moving a read ahead of its targets would make valid indices fail against an empty
  // list. The first error stops everything and leaves `asset` partly filled.
  Error read(dom::element document, Asset& asset) {
    dom::object root;
    if (document.get_object().get(root) != simdjson::SUCCESS) return Error::invalid_gltf;
    QM_GLTF_TRY(read_header(root));
    QM_GLTF_TRY(read_names(root, "extensionsUsed", asset.extensions_used));
    QM_GLTF_TRY(read_list(root, "buffers", asset.buffers, [&](dom::object o, size_t i, Buffer& b) {
      return read_buffer(o, i, b);
    }));
    QM_GLTF_TRY(read_list(root, "bufferViews", asset.buffer_views, [&](dom::object o, size_t, BufferView& v) {
      return read_buffer_view(o, asset, v);
    }));
    QM_GLTF_TRY(read_list(root, "accessors", asset.accessors, [&](dom::object o, size_t, Accessor& a) {
      return read_accessor(o, asset, a);
    }));
    QM_GLTF_TRY(read_list(root, "images", asset.images, [&](dom::object o, size_t, Image& image) {
      return read_image(o, asset, image);
    }));
    // Samplers are only counted, not stored: the number serves to range-check the textures'
    // sampler indices. It stays 0 when the member is absent, and then any sampler index is
    // rejected.
    size_t sampler_count = 0;
    QM_GLTF_TRY(count_objects(root, "samplers", sampler_count));
    QM_GLTF_TRY(read_list(root, "textures", asset.textures, [&](dom::object o, size_t, Texture& t) {
      return read_texture(o, asset, sampler_count, t);
    }));
    QM_GLTF_TRY(read_list(root, "materials", asset.materials, [&](dom::object o, size_t, Material& m) {
      return read_material(o, asset, m);
    }));
    QM_GLTF_TRY(read_list(root, "meshes", asset.meshes, [&](dom::object o, size_t, Mesh& m) {
      return read_mesh(o, asset, m);
    }));
    QM_GLTF_TRY(count_objects(root, "cameras", asset.camera_count));
    QM_GLTF_TRY(read_list(root, "nodes", asset.nodes, [&](dom::object o, size_t, Node& n) {
      return read_node(o, asset, n);
    }));
    // Can only run once all nodes are read, since a node may name children that come later in the
    // list.
    if (!node_tree_is_acyclic(asset.nodes)) {
      detail_ = "nodes: a node is the child of two nodes or its own ancestor";
      return Error::invalid_gltf;
    }
    QM_GLTF_TRY(read_list(root, "scenes", asset.scenes, [&](dom::object o, size_t, Scene& s) {
      return read_scene(o, asset, s);
    }));
    // Read last because its limit is the number of scenes. The type of default_scene decides
    // whether the member may be absent.
    return read_index(root, "scene", asset.scenes.size(), asset.default_scene);
  }

 private:
  // Reads every element of an array member (each must be an object) into
  // `out`, sized first so that elements may refer to later ones. A failing
  // element is named in the detail: "accessors[2]".
  template <typename T, typename ReadOne>
  Error read_list(dom::object root, std::string_view key, std::vector<T>& out, ReadOne&& read_one) {
    std::optional<dom::array> list;
    QM_GLTF_TRY(read_array(root, key, list));
    if (!list) return Error::none;
    // For nodes this makes asset.nodes.size() final before the first element is read, so children
    // can be range-checked at once. It also means read_one fills an existing element in place.
    out.resize(element_count(*list));
    size_t i = 0;
    for (dom::element item : *list) {
      dom::object object;
      // Preset for an element that is not an object, in which case read_one is not called.
      Error error = Error::invalid_gltf;
      if (item.get_object().get(object) == simdjson::SUCCESS) error = read_one(object, i, out[i]);
      if (error != Error::none) {
        const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
        // Puts the position in front of whatever the element reader noted, giving for instance
        // "accessors[2]: sparse: count 0 is not within 1 to the accessor's count 8".
        detail_ = detail_.empty() ? where : where + ": " + detail_;
        return error;
      }
      ++i;
    }
    return Error::none;
  }

  // An array of strings; absent reads as empty.
  static Error read_names(dom::object root, std::string_view key, std::vector<std::string>& out) {
    std::optional<dom::array> list;
    QM_GLTF_TRY(read_array(root, key, list));
    if (!list) return Error::none;
    for (dom::element item : *list) {
      std::string_view name;
      if (item.get_string().get(name) != simdjson::SUCCESS) return Error::invalid_gltf;
      out.emplace_back(name);
    }
    return Error::none;
  }

  // Checks that every element is an object without looking inside. `count` is left alone when the
  // member is absent and reset to 0 when it is present.
  static Error count_objects(dom::object root, std::string_view key, size_t& count) {
    std::optional<dom::array> list;
    QM_GLTF_TRY(read_array(root, key, list));
    if (!list) return Error::none;
    count = 0;
    for (dom::element item : *list) {
      if (!item.is_object()) return Error::invalid_gltf;
      ++count;
    }
    return Error::none;
  }

  // Runs before any list is read, so a document of another version or with a required extension
  // fails with that specific error instead of a complaint about its contents. The version is
  // tested first and wins if both apply.
  Error read_header(dom::object root) {
    QM_GLTF_TRY(read_asset(root));
    std::vector<std::string> required;
    QM_GLTF_TRY(read_names(root, "extensionsRequired", required));
    // An empty list is treated like an absent one. Otherwise only the first name is reported in
    // the detail.
    if (required.empty()) return Error::none;
    // No extension is implemented, so any required one is missing.
    detail_ = required.front();
    return Error::missing_extension;
  }

  Error read_asset(dom::object root) const {
    std::optional<dom::object> asset;
    QM_GLTF_TRY(read_object(root, "asset", asset));
    // The option only forgives a missing asset object or a missing version. A version that is
    // present is checked in either case.
    if (!asset) return options_.require_asset_member ? Error::missing_asset : Error::none;
    dom::element value;
    if (!find(*asset, "version", value)) {
      return options_.require_asset_member ? Error::missing_asset : Error::none;
    }
    std::string_view version;
    if (value.get_string().get(version) != simdjson::SUCCESS) return Error::invalid_gltf;
    return is_version_2(version) ? Error::none : Error::unsupported_version;
  }

  // Accepts "2." followed by one or more digits, so "2.0" and "2.10" pass, while "2", "2.",
  // "2.0.1" and "2.0b" do not. The size test rejects the bare "2.", for which the loop would have
  // nothing to check.
  static bool is_version_2(std::string_view version) {
    if (!version.starts_with("2.") || version.size() == 2) return false;
    for (const char c : version.substr(2)) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }

  // Chooses the buffer's source: its uri if present, else the BIN chunk for buffer 0 of a GLB.
  // Data held here may be longer than byteLength, as with a padded chunk, but not shorter.
  Error read_buffer(dom::object o, size_t index, Buffer& buffer) const {
    QM_GLTF_TRY(read_uint(o, "byteLength", buffer.byte_length, Need::required));
    QM_GLTF_TRY(read_string(o, "name", buffer.name));
    std::string_view uri;
    dom::element value;
    if (find(o, "uri", value)) {
      if (value.get_string().get(uri) != simdjson::SUCCESS) return Error::invalid_gltf;
      QM_GLTF_TRY(read_uri(uri, MimeType::none, buffer.data));
      // Only a decoded data URI has its bytes at hand to measure. For an external uri just the
      // text is known at this point, so its length is not compared.
      if (const auto* bytes = std::get_if<SourceBytes>(&buffer.data); bytes && bytes->bytes.size() < buffer.byte_length) {
        return Error::invalid_gltf;
      }
    } else if (index == 0 && container_.binary) {
      const std::optional<BinChunk>& bin = container_.bin;
      if (!bin || bin->length < buffer.byte_length) return Error::invalid_gltf;
      // The GLB refers to itself: the source is its own file name plus the offset of the chunk
      // data, so the buffer has the same form as one kept in an external file.
      buffer.data = SourceUri{bin->file_byte_offset, bin->uri, MimeType::gltf_buffer};
    }
    // A buffer with neither keeps no source: an extension would supply it.
    return Error::none;
  }

  // A uri member: a data URI decoded into bytes, anything else kept as text.
  static Error read_uri(std::string_view text, MimeType mime_type, DataSource& out) {
    Uri uri{std::string(text)};
    if (!uri.is_data()) {
      out = SourceUri{0, std::move(uri), mime_type};
      return Error::none;
    }
    std::optional<DataUri> data = decode_data_uri(text);
    if (!data) return Error::invalid_data_uri;
    // A MIME type stated by the caller, such as an image's mimeType, takes precedence over the one
    // inside the data URI. Buffers pass none and so get the type from the URI.
    out = SourceBytes{std::move(data->bytes), mime_type != MimeType::none ? mime_type : data->mime_type};
    return Error::none;
  }

  static Error read_buffer_view(dom::object o, const Asset& asset, BufferView& view) {
    QM_GLTF_TRY(read_index(o, "buffer", asset.buffers.size(), view.buffer));
    QM_GLTF_TRY(read_uint(o, "byteOffset", view.byte_offset));
    QM_GLTF_TRY(read_uint(o, "byteLength", view.byte_length, Need::required));
    const uint64_t buffer_length = asset.buffers[view.buffer].byte_length;
    // Written as a subtraction because byteOffset + byteLength could wrap around in 64 bits. The
    // first test makes sure the subtraction cannot go below zero. With a buffer of 100 bytes and
    // offset 40, lengths up to 60 pass.
    if (view.byte_offset > buffer_length || view.byte_length > buffer_length - view.byte_offset) {
      return Error::invalid_gltf;
    }
    dom::element value;
    if (find(o, "byteStride", value)) {
      uint64_t stride = 0;
      // A stride must be a multiple of 4 from 4 to 252. Whether it is large enough for the
      // elements depends on the accessor, so elements_fit tests that.
      if (value.get_uint64().get(stride) != simdjson::SUCCESS || stride < 4 || stride > 252 || stride % 4 != 0) {
        return Error::invalid_gltf;
      }
      view.byte_stride = stride;
    }
    return read_string(o, "name", view.name);
  }

  // Validates the layout, not the values. Type and component type are settled first because the
  // element size follows from them; buffer views must already be read, since their stride and
  // length enter the check.
  Error read_accessor(dom::object o, const Asset& asset, Accessor& accessor) {
    uint64_t component = 0;
    QM_GLTF_TRY(read_uint(o, "componentType", component, Need::required));
    accessor.component_type = component_type_from_number(component, options_.allow_double);
    std::string_view type;
    QM_GLTF_TRY(read_string(o, "type", type, Need::required));
    accessor.type = accessor_type_from_string(type);
    if (accessor.component_type == ComponentType::invalid || accessor.type == AccessorType::invalid) {
      return Error::invalid_gltf;
    }
    QM_GLTF_TRY(read_uint(o, "count", accessor.count, Need::required));
    QM_GLTF_TRY(read_uint(o, "byteOffset", accessor.byte_offset));
    QM_GLTF_TRY(read_bool(o, "normalized", accessor.normalized));
    QM_GLTF_TRY(read_index(o, "bufferView", asset.buffer_views.size(), accessor.buffer_view));
    QM_GLTF_TRY(read_string(o, "name", accessor.name));
    const uint64_t size = element_size(accessor.type, accessor.component_type);
    if (accessor.buffer_view) {
      // Without a byteStride the elements are tightly packed, so the stride is the element size
      // itself.
      const uint64_t stride = asset.buffer_views[*accessor.buffer_view].byte_stride.value_or(size);
      QM_GLTF_TRY(check_fits("", accessor.count, size, stride, accessor.byte_offset, *accessor.buffer_view, asset));
    }
    std::optional<dom::object> sparse;
    QM_GLTF_TRY(read_object(o, "sparse", sparse));
    if (sparse) {
      accessor.sparse.emplace();
      QM_GLTF_TRY(read_sparse(*sparse, asset, accessor.count, size, *accessor.sparse));
    }
    return Error::none;
  }

  // `count` elements of `size` bytes, `stride` bytes apart, from `offset`
  // lie inside buffer view `view` without overlapping; otherwise the detail
  // says how they miss, after `what`.
  Error check_fits(std::string_view what, uint64_t count, uint64_t size, uint64_t stride, uint64_t offset,
                   size_t view, const Asset& asset) {
    const BufferView& target = asset.buffer_views[view];
    if (elements_fit(count, size, stride, offset, target.byte_length)) return Error::none;
    // Mentions the stride only when it differs from the element size, since a stride too small for
    // an element is one of the ways to fail.
    detail_ = std::string(what) + std::to_string(count) + " elements of " + std::to_string(size) + " bytes" +
              (stride != size ? " (byte stride " + std::to_string(stride) + ")" : "") + " from byte offset " +
              std::to_string(offset) + " do not fit buffer view " + std::to_string(view) + " (" +
              std::to_string(target.byte_length) + " bytes)";
    return Error::invalid_gltf;
  }

  // The last element needs only `size` bytes, not a full stride. With size 12, stride 16, offset 4
  // and length 48 the room is 44, and (44 - 12) / 16 = 2 steps allow 3 elements, ending at 4 + 32
  // + 12 = 48; a fourth fails. Dividing instead of multiplying keeps a huge count from
  // overflowing.
  static bool elements_fit(uint64_t count, uint64_t size, uint64_t stride, uint64_t offset, uint64_t length) {
    // Accepted elements therefore have a stride of at least 1, as element sizes are above 0, so
    // the division below cannot be by zero. An offset equal to the length passes here, but then
    // only for a count of 0.
    if (stride < size || offset > length) return false;
    if (count == 0) return true;
    const uint64_t room = length - offset;
    if (room < size) return false;
    return (count - 1) <= (room - size) / stride;
  }

  // The sparse substitution of an accessor of `count` elements of
  // `element_size` bytes: its index and value arrays must fit their buffer
  // views (tightly packed, whatever the views' strides say).
  Error read_sparse(dom::object o, const Asset& asset, uint64_t count, uint64_t element_size, SparseAccessor& sparse) {
    QM_GLTF_TRY(read_uint(o, "count", sparse.count, Need::required));
    // Bounding the count by the accessor's own also means that an accessor with count 0 cannot
    // have a sparse part.
    if (sparse.count == 0 || sparse.count > count) {
      detail_ = "sparse: count " + std::to_string(sparse.count) + " is not within 1 to the accessor's count " +
                std::to_string(count);
      return Error::invalid_gltf;
    }
    std::optional<dom::object> indices, values;
    QM_GLTF_TRY(read_object(o, "indices", indices));
    QM_GLTF_TRY(read_object(o, "values", values));
    if (!indices || !values) return Error::invalid_gltf;
    QM_GLTF_TRY(read_index(*indices, "bufferView", asset.buffer_views.size(), sparse.indices_view));
    QM_GLTF_TRY(read_uint(*indices, "byteOffset", sparse.indices_byte_offset));
    uint64_t index_type = 0;
    QM_GLTF_TRY(read_uint(*indices, "componentType", index_type, Need::required));
    sparse.index_type = component_type_from_number(index_type, false);
    // Indices must be unsigned integers, so the signed and float types that accessors may use are
    // turned away, along with invalid.
    if (sparse.index_type != ComponentType::unsigned_byte && sparse.index_type != ComponentType::unsigned_short &&
        sparse.index_type != ComponentType::unsigned_int) {
      return Error::invalid_gltf;
    }
    const uint64_t index_size = component_size(sparse.index_type);
    QM_GLTF_TRY(check_fits("sparse indices: ", sparse.count, index_size, index_size, sparse.indices_byte_offset,
                           sparse.indices_view, asset));
    QM_GLTF_TRY(read_index(*values, "bufferView", asset.buffer_views.size(), sparse.values_view));
    QM_GLTF_TRY(read_uint(*values, "byteOffset", sparse.values_byte_offset));
    return check_fits("sparse values: ", sparse.count, element_size, element_size, sparse.values_byte_offset,
                      sparse.values_view, asset);
  }

  static Error read_image(dom::object o, const Asset& asset, Image& image) {
    QM_GLTF_TRY(read_string(o, "name", image.name));
    std::string_view mime_text;
    QM_GLTF_TRY(read_string(o, "mimeType", mime_text));
    const MimeType mime_type = mime_type_from_string(mime_text);
    std::optional<size_t> view;
    QM_GLTF_TRY(read_index(o, "bufferView", asset.buffer_views.size(), view));
    dom::element value;
    if (find(o, "uri", value)) {
      std::string_view uri;
      // Having both a bufferView and a uri is an error, as the image would have two sources. With
      // neither, image.data keeps its initial state.
      if (view || value.get_string().get(uri) != simdjson::SUCCESS) return Error::invalid_gltf;
      return read_uri(uri, mime_type, image.data);
    }
    if (view) image.data = SourceBufferView{*view, mime_type};
    return Error::none;
  }

  static Error read_texture(dom::object o, const Asset& asset, size_t sampler_count, Texture& texture) {
    QM_GLTF_TRY(read_index(o, "source", asset.images.size(), texture.image_index));
    QM_GLTF_TRY(read_index(o, "sampler", sampler_count, texture.sampler_index));
    return read_string(o, "name", texture.name);
  }

  // A texture reference; the names of its extensions go to `extensions`.
  static Error read_texture_info(dom::object o, std::string_view key, const Asset& asset,
                                 std::optional<TextureInfo>& out, std::vector<std::string>& extensions) {
    std::optional<dom::object> info;
    QM_GLTF_TRY(read_object(o, key, info));
    if (!info) return Error::none;
    // Names are collected before the index is read, into the list shared by the whole material.
    QM_GLTF_TRY(read_extension_names(*info, extensions));
    TextureInfo texture;
    QM_GLTF_TRY(read_index(*info, "index", asset.textures.size(), texture.texture_index));
    uint64_t tex_coord = 0;
    QM_GLTF_TRY(read_uint(*info, "texCoord", tex_coord));
    // The limit guarantees that the cast to size_t loses nothing, even where size_t has 32 bits.
    if (tex_coord > std::numeric_limits<uint32_t>::max()) return Error::invalid_gltf;
    texture.tex_coord = static_cast<size_t>(tex_coord);
    out = texture;
    return Error::none;
  }

  // Gathers the extension names of the material itself and of its two texture references into one
  // list without repeats, the material's own first. Factors and flags that are absent keep the
  // defaults of Material.
  static Error read_material(dom::object o, const Asset& asset, Material& material) {
    std::optional<dom::object> pbr;
    QM_GLTF_TRY(read_object(o, "pbrMetallicRoughness", pbr));
    QM_GLTF_TRY(read_extension_names(o, material.extensions));
    if (pbr) {
      QM_GLTF_TRY(read_texture_info(*pbr, "baseColorTexture", asset, material.base_color_texture,
                                    material.extensions));
      QM_GLTF_TRY(read_floats(*pbr, "baseColorFactor", material.base_color_factor));
    }
    QM_GLTF_TRY(read_texture_info(o, "normalTexture", asset, material.normal_texture, material.extensions));
    QM_GLTF_TRY(read_alpha_mode(o, material.alpha_mode));
    QM_GLTF_TRY(read_float(o, "alphaCutoff", material.alpha_cutoff));
    QM_GLTF_TRY(read_bool(o, "doubleSided", material.double_sided));
    return read_string(o, "name", material.name);
  }

  static Error read_alpha_mode(dom::object o, AlphaMode& mode) {
    // The default goes through the same table as a given value, because read_string leaves the
    // view alone when the member is absent. Any text not in the table is an error.
    std::string_view text = "OPAQUE";
    QM_GLTF_TRY(read_string(o, "alphaMode", text));
    constexpr std::array<std::pair<std::string_view, AlphaMode>, 3> names{
        {{"OPAQUE", AlphaMode::opaque}, {"MASK", AlphaMode::mask}, {"BLEND", AlphaMode::blend}}};
    for (const auto& [name, value] : names) {
      if (text == name) {
        mode = value;
        return Error::none;
      }
    }
    return Error::invalid_gltf;
  }

  // Appends the keys of an object's "extensions" member not yet listed.
  static Error read_extension_names(dom::object o, std::vector<std::string>& names) {
    std::optional<dom::object> extensions;
    QM_GLTF_TRY(read_object(o, "extensions", extensions));
    if (!extensions) return Error::none;
    for (dom::key_value_pair field : *extensions) {
      // A linear search keeps first-seen order. The extension's value is ignored; only its name is
      // recorded.
      if (std::find(names.begin(), names.end(), field.key) == names.end()) names.emplace_back(field.key);
    }
    return Error::none;
  }

  static Error read_mesh(dom::object o, const Asset& asset, Mesh& mesh) {
    std::optional<dom::array> primitives;
    QM_GLTF_TRY(read_array(o, "primitives", primitives));
    // read_array treats absence as fine, but a mesh must have this member, so it is tested here.
    if (!primitives) return Error::invalid_gltf;
    mesh.primitives.resize(element_count(*primitives));
    size_t i = 0;
    for (dom::element item : *primitives) {
      dom::object primitive;
      if (item.get_object().get(primitive) != simdjson::SUCCESS) return Error::invalid_gltf;
      QM_GLTF_TRY(read_primitive(primitive, asset, mesh.primitives[i++]));
    }
    return read_string(o, "name", mesh.name);
  }

  static Error read_primitive(dom::object o, const Asset& asset, Primitive& primitive) {
    std::optional<dom::object> attributes;
    QM_GLTF_TRY(read_object(o, "attributes", attributes));
    if (!attributes) return Error::invalid_gltf;
    // Only a hint for the allocation: push_back would grow the vector anyway, so the exact count
    // that element_count gives is not needed here.
    primitive.attributes.reserve(attributes->size());
    for (dom::key_value_pair field : *attributes) {
      Attribute attribute{std::string(field.key), 0};
      QM_GLTF_TRY(read_index(field.value, asset.accessors.size(), attribute.accessor));
      primitive.attributes.push_back(std::move(attribute));
    }
    QM_GLTF_TRY(read_index(o, "indices", asset.accessors.size(), primitive.indices_accessor));
    QM_GLTF_TRY(read_index(o, "material", asset.materials.size(), primitive.material_index));
    // Mode 4, triangles, applies when the member is absent. The test against 6 comes before the
    // cast so that only the glTF modes 0 to 6 become a PrimitiveMode.
    uint64_t mode = 4;
    QM_GLTF_TRY(read_uint(o, "mode", mode));
    if (mode > 6) return Error::invalid_gltf;
    primitive.mode = static_cast<PrimitiveMode>(mode);
    return Error::none;
  }

  static Error read_node(dom::object o, const Asset& asset, Node& node) {
    QM_GLTF_TRY(read_index(o, "mesh", asset.meshes.size(), node.mesh_index));
    QM_GLTF_TRY(read_index(o, "camera", asset.camera_count, node.camera_index));
    // The limit is the full node count, as read_list has already sized the vector, so a child may
    // come later in the list than its parent.
    QM_GLTF_TRY(read_index_list(o, "children", asset.nodes.size(), node.children));
    QM_GLTF_TRY(read_string(o, "name", node.name));
    dom::element matrix_value;
    if (find(o, "matrix", matrix_value)) {
      Matrix matrix{};
      QM_GLTF_TRY(read_floats(o, "matrix", matrix));
      node.transform = matrix;
      // A matrix takes the place of the separate parts: translation, rotation and scale are not
      // even looked at. Members that every node needs must be read above this return.
      return Error::none;
    }
    // Parts that are absent keep the defaults of TRS, and a node with no transform members at all
    // gets those defaults too.
    TRS trs;
    QM_GLTF_TRY(read_floats(o, "translation", trs.translation));
    QM_GLTF_TRY(read_floats(o, "rotation", trs.rotation));
    QM_GLTF_TRY(read_floats(o, "scale", trs.scale));
    node.transform = trs;
    return Error::none;
  }

  static Error read_scene(dom::object o, const Asset& asset, Scene& scene) {
    QM_GLTF_TRY(read_index_list(o, "nodes", asset.nodes.size(), scene.nodes));
    return read_string(o, "name", scene.name);
  }

  // True when the children links form a forest: no node is a child twice
  // and no node is its own ancestor. Walks from the parentless nodes; with
  // at most one parent per node, whatever is not reached lies on a cycle.
  static bool node_tree_is_acyclic(const std::vector<Node>& nodes) {
    std::vector<uint8_t> has_parent(nodes.size(), 0);
    for (const Node& node : nodes) {
      for (const size_t child : node.children) {
        // Catches a child shared by two parents and also one listed twice by the same parent. The
        // subscript is in range because read_index_list checked every child.
        if (has_parent[child]) return false;
        has_parent[child] = 1;
      }
    }
    std::vector<size_t> pending;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (!has_parent[i]) pending.push_back(i);
    }
    size_t reached = 0;
    // An explicit stack, so a deep hierarchy cannot exhaust the call stack. Each node has at most
    // one parent and is pushed at most once, which guarantees that the loop ends.
    while (!pending.empty()) {
      const size_t node = pending.back();
      pending.pop_back();
      ++reached;
      pending.insert(pending.end(), nodes[node].children.begin(), nodes[node].children.end());
    }
    // With links 0 to 1, 2 to 3 and 3 to 2, only node 0 is parentless; the walk reaches 0 and 1,
    // and 2 of 4 means a cycle. An empty list gives 0 == 0 and passes.
    return reached == nodes.size();
  }

  const Options& options_;
  const Container& container_;
  // Set where an error is found and extended by read_list on the way out. Nothing clears it, so a
  // reader serves for one document.
  std::string detail_;
};

// Common end of both load functions. The parser owns the DOM and all string views taken from it,
// so it has to live until the reader has copied everything into the asset.
Expected<Asset> parse_document(const std::byte* json, size_t length, const Options& options,
                               const Container& container) {
  dom::parser parser;
  dom::element document;
  // The DataBuffer's padding follows every byte range we hand over here.
  if (parser.parse(reinterpret_cast<const uint8_t*>(json), length, false).get(document) != simdjson::SUCCESS) {
    return Error::invalid_json;
  }
  Asset asset;
  DocumentReader reader(options, container);
  const Error error = reader.read(document, asset);
  if (error != Error::none) return Expected<Asset>(error, reader.detail());
  return asset;
}

// Assembles a little-endian value byte by byte, so neither the host's byte order nor alignment
// matters: bytes 67 6C 54 46 give 0x46546C67. There is no bounds check; the caller must ensure
// that offset + 4 is within the span.
uint32_t read_u32(std::span<const std::byte> bytes, size_t offset) {
  return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
         uint32_t(bytes[offset + 3]) << 24;
}

}  // namespace

Parser::Parser(uint64_t extensions) : extensions_(extensions) {}

Expected<Asset> Parser::load_gltf(const DataBuffer& data, const std::filesystem::path& /*directory*/,
                                  Options options) {
  std::span<const std::byte> bytes = data.bytes();
  constexpr unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
  // Skips a UTF-8 byte order mark. Only the start moves, so the padding after the end still
  // follows the text.
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), bom, 3) == 0) bytes = bytes.subspan(3);
  return parse_document(bytes.data(), bytes.size(), options, Container{});
}

// Reads the 12-byte header, the JSON chunk that must come first, and a BIN chunk if one follows
// directly. Lengths are held in 64 bits and each is compared with the space remaining before it is
// used, so no sum can wrap and no read leaves the data.
Expected<Asset> Parser::load_binary_gltf(const DataBuffer& data, const std::filesystem::path& /*directory*/,
                                         Options options) {
  constexpr uint32_t magic = 0x46546C67;       // "glTF"
  constexpr uint32_t json_chunk = 0x4E4F534A;  // "JSON"
  constexpr uint32_t bin_chunk = 0x004E4942;   // "BIN\0"
  constexpr size_t header_size = 12;
  constexpr size_t chunk_header_size = 8;

  const std::span<const std::byte> bytes = data.bytes();
  if (bytes.size() < header_size + chunk_header_size) return Error::invalid_glb;
  if (read_u32(bytes, 0) != magic || read_u32(bytes, 4) != 2) return Error::invalid_glb;
  const uint64_t length = read_u32(bytes, 8);
  // From here on the length stated in the header is the limit, not the size of the data, so bytes
  // after it are ignored. The lower bound of 20 keeps the subtraction of json_offset below from
  // wrapping.
  if (length > bytes.size() || length < header_size + chunk_header_size) return Error::invalid_glb;

  const uint64_t json_length = read_u32(bytes, header_size);
  if (read_u32(bytes, header_size + 4) != json_chunk) return Error::invalid_glb;
  const uint64_t json_offset = header_size + chunk_header_size;
  if (json_length > length - json_offset) return Error::invalid_glb;

  Container container{.binary = true};
  const uint64_t next = json_offset + json_length;
  // A following chunk of another type, or fewer than 8 bytes left over, is passed over without
  // error. `bin` then stays empty, which matters only if buffer 0 has no uri.
  if (length - next >= chunk_header_size && read_u32(bytes, next + 4) == bin_chunk) {
    const uint64_t bin_length = read_u32(bytes, next);
    const uint64_t bin_offset = next + chunk_header_size;
    if (bin_length > length - bin_offset) return Error::invalid_glb;
    // Adding the data's own file offset makes the position relative to the file even when the data
    // starts partway into it. The file name is percent-encoded because it is stored as a Uri,
    // where characters such as spaces may not appear as they are.
    container.bin = BinChunk{data.file_byte_offset() + bin_offset, bin_length,
                             Uri(percent_encode(data.path().filename().generic_string()))};
  }
  return parse_document(bytes.data() + json_offset, json_length, options, container);
}

}  // namespace qm::gltf

#undef QM_GLTF_TRY
