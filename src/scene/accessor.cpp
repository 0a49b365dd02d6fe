/*
 * Turns a glTF accessor into a vector of typed elements, narrowing the request step by step.
 * read_accessor settles the element size and stride, read_view turns the element range into a byte
 * range of its buffer view, and read_buffer_range moves that into the buffer and copies it from
 * embedded bytes or, through read_file_range, from a file. decode_elements then unpacks the raw
 * bytes, and apply_sparse overwrites single elements last. Ranges that do not fit and failed reads
 * come back as a LoadCode, while an accessor of the wrong type throws.
 */
#include "scene/accessor.h"

#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "scene/load_codes.h"

namespace qm {
namespace {

// a + b, or nullopt when it does not fit 64 bits.
std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// a x b, or nullopt when it does not fit 64 bits.
std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// [offset, offset + length) inside [0, size)?
bool range_fits(uint64_t offset, uint64_t length, uint64_t size) {
  // A plain sum could wrap: offset 2^64 - 1 with length 2 would give 1 and seem to fit. An empty
  // range at offset == size does fit.
  const auto end = checked_add(offset, length);
  return end && *end <= size;
}

// Here `offset` counts from the start of the file, not of the buffer. `out` keeps its old contents
// until the range is known to fit.
LoadCode read_file_range(const std::filesystem::path& path, uint64_t offset, uint64_t length,
                         std::vector<std::byte>& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return LoadCode::buffer_open_failed;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  // tellg reports failure as -1, which the cast to uint64_t below would turn into a huge size that
  // nearly every range fits.
  if (size < 0) return LoadCode::buffer_read_failed;
  // A file that ends before the range fails as the read would, but before
  // anything is allocated.
  if (!range_fits(offset, length, uint64_t(size))) return LoadCode::buffer_read_failed;
  out.resize(length);
  // The offset survives the cast to a signed type, since it is at most `size`, itself a
  // non-negative streamoff.
  file.seekg(std::streamoff(offset));
  file.read(reinterpret_cast<char*>(out.data()), std::streamsize(length));
  // A short read sets the fail bit, so a file that shrank after it was measured is caught here.
  // `out` then already has its full length and must not be used.
  if (!file) return LoadCode::buffer_read_failed;
  return LoadCode::success;
}

// Bytes one element takes in the buffer, which is not always sizeof(Element): unsigned short
// indices take 2 and are widened later by decode_elements.
template <typename Element>
uint64_t element_size(const gltf::Accessor& accessor) {
  if constexpr (std::is_same_v<Element, uint32_t>) {
    const bool index_type = accessor.type == gltf::AccessorType::scalar &&
                            (accessor.component_type == gltf::ComponentType::unsigned_short ||
                             accessor.component_type == gltf::ComponentType::unsigned_int);
    if (!index_type) throw std::invalid_argument("[ERROR][read_accessor()] accessor does not hold indices");
    return gltf::component_size(accessor.component_type);
  } else {
    // Components must be floats that fill Element exactly, as decode_elements copies them without
    // conversion: three components give 3 x 4 = 12 bytes.
    const bool float_type = accessor.component_type == gltf::ComponentType::float_ &&
                            gltf::component_count(accessor.type) * sizeof(float) == sizeof(Element);
    if (!float_type) throw std::invalid_argument("[ERROR][read_accessor()] accessor type does not match");
    return sizeof(Element);
  }
}

}  // namespace

std::filesystem::path buffer_file_path(const std::filesystem::path& directory, const gltf::Asset& asset,
                                       size_t buffer) {
  const auto* uri = std::get_if<gltf::SourceUri>(&asset.buffers.at(buffer).data);
  return uri ? directory / uri->uri.fspath() : std::filesystem::path();
}

LoadCode read_buffer_range(const std::filesystem::path& directory, const gltf::Asset& asset, size_t buffer,
                           uint64_t offset, uint64_t length, std::vector<std::byte>& out) {
  const gltf::Buffer& source = asset.buffers.at(buffer);
  if (const auto* bytes = std::get_if<gltf::SourceBytes>(&source.data)) {
    // The declared length and the bytes held may differ, so both limit the range: with 100
    // declared and 80 held, [70, 90) passes the first test and fails the second.
    if (!range_fits(offset, length, source.byte_length) || !range_fits(offset, length, bytes->bytes.size())) {
      return LoadCode::data_out_of_bounds;
    }
    const auto first = bytes->bytes.begin() + std::ptrdiff_t(offset);
    out.assign(first, first + std::ptrdiff_t(length));
    return LoadCode::success;
  }
  const auto* uri = std::get_if<gltf::SourceUri>(&source.data);
  if (!uri) return LoadCode::buffer_not_uri;
  // Checked relative to the buffer, before the file offset is added: the file may hold other data
  // after the buffer, which the file size check alone would let through.
  if (!range_fits(offset, length, source.byte_length)) return LoadCode::data_out_of_bounds;
  // A buffer may start inside its file: with a file byte offset of 28, byte 100 of the buffer is
  // byte 128 of the file.
  const auto file_offset = checked_add(uri->file_byte_offset, offset);
  if (!file_offset) return LoadCode::data_out_of_bounds;
  return read_file_range(directory / uri->uri.fspath(), *file_offset, length, out);
}

namespace {

// Element i of `bytes` at byte offset i x stride: float components bit for
// bit, unsigned short indices widened to u32.
template <typename Element>
void decode_elements(const std::vector<std::byte>& bytes, uint64_t element, uint64_t stride,
                     std::span<Element> out) {
  // The size of `out` sets the number of elements; `bytes` must reach the end of the last one,
  // which read_view ensures for the same count, element size and stride.
  for (uint64_t i = 0; i < out.size(); ++i) {
    const std::byte* source = bytes.data() + i * stride;
    if constexpr (std::is_same_v<Element, uint32_t>) {
      // Copying four bytes here would pull the next index into the upper half, and run past the
      // end of `bytes` at the last tightly packed one.
      if (element == 2) {
        uint16_t index = 0;
        std::memcpy(&index, source, sizeof(index));
        out[i] = index;
        continue;
      }
    }
    // memcpy, because an element may start at an address not aligned for its type.
    std::memcpy(&out[i], source, sizeof(Element));
  }
}

// `count` elements of `element` bytes, `stride` apart, from `offset` bytes
// into buffer view `view`.
LoadCode read_view(const std::filesystem::path& directory, const gltf::Asset& asset, size_t view_index,
                   uint64_t offset, uint64_t count, uint64_t element, uint64_t stride, std::vector<std::byte>& out) {
  const gltf::BufferView& view = asset.buffer_views.at(view_index);
  if (stride < element) return LoadCode::data_out_of_bounds;
  // (count - 1) x stride + element bytes, nothing when count is 0.
  uint64_t length = 0;
  if (count > 0) {
    // The last element needs no padding after it: three 12-byte elements 32 apart span 2 x 32 + 12
    // = 76 bytes, not 96.
    const auto span = checked_mul(count - 1, stride);
    const auto total = span ? checked_add(*span, element) : std::nullopt;
    if (!total) return LoadCode::data_out_of_bounds;
    length = *total;
  }
  if (!range_fits(offset, length, view.byte_length)) return LoadCode::data_out_of_bounds;
  // From an offset in the view to one in the buffer; read_buffer_range checks the result against
  // the buffer's end.
  const auto start = checked_add(view.byte_offset, offset);
  if (!start) return LoadCode::data_out_of_bounds;
  return read_buffer_range(directory, asset, view.buffer, *start, length, out);
}

// Replaces the elements a sparse accessor names. Its indices must increase
// and stay below the element count.
template <typename Element>
LoadCode apply_sparse(const std::filesystem::path& directory, const gltf::Asset& asset,
                      const gltf::SparseAccessor& sparse, uint64_t element, std::vector<Element>& elements) {
  const uint64_t index_size = gltf::component_size(sparse.index_type);
  std::vector<std::byte> index_bytes, value_bytes;
  // Indices and values are both read tightly packed: the element size is passed as the stride, and
  // a byte stride on their views is not consulted.
  if (const LoadCode code = read_view(directory, asset, sparse.indices_view, sparse.indices_byte_offset, sparse.count,
                                      index_size, index_size, index_bytes);
      code != LoadCode::success) {
    return code;
  }
  if (const LoadCode code = read_view(directory, asset, sparse.values_view, sparse.values_byte_offset, sparse.count,
                                      element, element, value_bytes);
      code != LoadCode::success) {
    return code;
  }
  // Allocated only after both reads succeeded, so the count is backed by real data.
  std::vector<Element> values(sparse.count);
  decode_elements(value_bytes, element, element, std::span<Element>(values));
  uint64_t previous = 0;
  for (uint64_t k = 0; k < sparse.count; ++k) {
    uint32_t index = 0;
    std::memcpy(&index, index_bytes.data() + k * index_size, index_size);  // little-endian, zero-extended
    // The k > 0 test lets the first index be 0. Indices 0, 3, 3 fail at the third; the elements
    // already replaced do not matter, as read_accessor drops the vector on failure.
    if (index >= elements.size() || (k > 0 && index <= previous)) return LoadCode::sparse_indices_invalid;
    elements[index] = values[k];
    previous = index;
  }
  return LoadCode::success;
}

}  // namespace

template <typename Element>
std::variant<std::vector<Element>, LoadCode> read_accessor(const std::filesystem::path& directory,
                                                           const gltf::Asset& asset,
                                                           const gltf::Accessor& accessor) {
  const uint64_t element = element_size<Element>(accessor);
  std::vector<Element> elements;
  if (accessor.buffer_view) {
    const gltf::BufferView& view = asset.buffer_views.at(*accessor.buffer_view);
    std::vector<std::byte> bytes;
    // A view without a stride holds its elements back to back.
    const uint64_t stride = view.byte_stride.value_or(element);
    if (const LoadCode code = read_view(directory, asset, *accessor.buffer_view, accessor.byte_offset, accessor.count,
                                        element, stride, bytes);
        code != LoadCode::success) {
      return code;
    }
    // Sized after the read, so a count larger than the data fails before this allocation.
    elements.resize(accessor.count);
    decode_elements(bytes, element, stride, std::span<Element>(elements));
  } else {
    // Without a buffer view every element is zero (before any sparse
    // substitution); no file holds their bytes, so their number is bounded.
    if (accessor.count > MAX_ZERO_FILLED_ELEMENTS) return LoadCode::zero_fill_too_large;
    elements.assign(accessor.count, Element{});
  }
  // Runs once the base elements are in place, since apply_sparse checks its indices against their
  // number and writes over them.
  if (accessor.sparse) {
    if (const LoadCode code = apply_sparse(directory, asset, *accessor.sparse, element, elements);
        code != LoadCode::success) {
      return code;
    }
  }
  return elements;
}

// The template's body is visible only here, so each Element type that callers use needs an
// instantiation here to link, matched by an extern declaration in the header.
template std::variant<std::vector<uint32_t>, LoadCode> read_accessor<uint32_t>(
    const std::filesystem::path&, const gltf::Asset&, const gltf::Accessor&);
template std::variant<std::vector<gpu::vec2>, LoadCode> read_accessor<gpu::vec2>(
    const std::filesystem::path&, const gltf::Asset&, const gltf::Accessor&);
template std::variant<std::vector<gpu::vec3>, LoadCode> read_accessor<gpu::vec3>(
    const std::filesystem::path&, const gltf::Asset&, const gltf::Accessor&);
template std::variant<std::vector<gpu::vec4>, LoadCode> read_accessor<gpu::vec4>(
    const std::filesystem::path&, const gltf::Asset&, const gltf::Accessor&);

}  // namespace qm
