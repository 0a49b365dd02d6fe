/*
 * Turns a glTF accessor into a plain vector of elements, reading just the bytes it spans.
 * read_accessor works out that span, checks it against the buffer view and passes a
 * buffer-relative offset to read_buffer_range, which checks it against the buffer and copies from
 * embedded bytes or from the file. The checks run before the allocation they guard, and offset
 * sums go through overflow-checked helpers. Bad data comes back as a LoadCode, whereas an accessor
 * of the wrong type throws.
 */
#include "scene/accessor.h"

#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "scene/load_codes.h"

namespace qm {
namespace {

// a + b, or nullopt when it does not fit 64 bits.
std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  // The builtin returns true when the sum wrapped, so a wrapped value is not mistaken for a small
  // valid offset.
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// [offset, offset + length) inside [0, size)?
bool range_fits(uint64_t offset, uint64_t length, uint64_t size) {
  // The end is exclusive: offset 8 with length 4 fits a size of 12 because 12 <= 12. An empty
  // range at offset == size fits too, and an end that overflows does not.
  const auto end = checked_add(offset, length);
  return end && *end <= size;
}

// Replaces the content of out with the range. When the read itself fails, out has already been
// resized, so its content counts only on success.
LoadCode read_file_range(const std::filesystem::path& path, uint64_t offset, uint64_t length,
                         std::vector<std::byte>& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return LoadCode::buffer_open_failed;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  // tellg gives -1 on failure, which the cast to unsigned below would turn into a huge size that
  // passes the range check.
  if (size < 0) return LoadCode::buffer_read_failed;
  // A file that ends before the range fails as the read would, but before
  // anything is allocated.
  if (!range_fits(offset, length, uint64_t(size))) return LoadCode::buffer_read_failed;
  out.resize(length);
  file.seekg(std::streamoff(offset));
  file.read(reinterpret_cast<char*>(out.data()), std::streamsize(length));
  // A short read sets the stream's fail bit, so this also catches a file that shrank after its
  // size was taken.
  if (!file) return LoadCode::buffer_read_failed;
  return LoadCode::success;
}

// Bytes one element takes in the buffer, which for indices can be less than sizeof(Element): 2 for
// unsigned short, 4 for unsigned int.
template <typename Element>
uint64_t element_size(const gltf::Accessor& accessor) {
  if constexpr (std::is_same_v<Element, uint32_t>) {
    const bool index_type = accessor.type == gltf::AccessorType::scalar &&
                            (accessor.component_type == gltf::ComponentType::unsigned_short ||
                             accessor.component_type == gltf::ComponentType::unsigned_int);
    if (!index_type) throw std::invalid_argument("[ERROR][read_accessor()] accessor does not hold indices");
    return gltf::component_size(accessor.component_type);
  } else {
    // The size comparison ties the accessor to Element: a VEC3 has 3 x 4 = 12 bytes and passes
    // only for a 12-byte Element, so whole elements can be copied with memcpy.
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
    // The declared byte length and the embedded bytes may differ in size, so the range must lie
    // inside both.
    if (!range_fits(offset, length, source.byte_length) || !range_fits(offset, length, bytes->bytes.size())) {
      return LoadCode::data_out_of_bounds;
    }
    const auto first = bytes->bytes.begin() + std::ptrdiff_t(offset);
    out.assign(first, first + std::ptrdiff_t(length));
    return LoadCode::success;
  }
  const auto* uri = std::get_if<gltf::SourceUri>(&source.data);
  if (!uri) return LoadCode::buffer_not_uri;
  if (!range_fits(offset, length, source.byte_length)) return LoadCode::data_out_of_bounds;
  // The buffer may start partway into its file: with a file byte offset of 100, offset 20 of the
  // buffer is read at 120.
  const auto file_offset = checked_add(uri->file_byte_offset, offset);
  if (!file_offset) return LoadCode::data_out_of_bounds;
  return read_file_range(directory / uri->uri.fspath(), *file_offset, length, out);
}

template <typename Element>
std::variant<std::vector<Element>, LoadCode> read_accessor(const std::filesystem::path& directory,
                                                           const gltf::Asset& asset,
                                                           const gltf::Accessor& accessor) {
  if (accessor.sparse) return LoadCode::sparse_accessor;
  const gltf::BufferView& view = asset.buffer_views.at(accessor.buffer_view.value());
  const uint64_t element = element_size<Element>(accessor);
  // Without a stride the elements are tightly packed.
  const uint64_t stride = view.byte_stride.value_or(element);
  if (stride < element) return LoadCode::data_out_of_bounds;

  // (count - 1) x stride + element bytes, nothing when count is 0.
  uint64_t length = 0;
  if (accessor.count > 0) {
    // Count 3, stride 16 and element 12 give 2 x 16 + 12 = 44: the last element needs no padding
    // after it. A count of 0 must stay out of here, since count - 1 would wrap.
    const auto span = checked_mul(accessor.count - 1, stride);
    const auto total = span ? checked_add(*span, element) : std::nullopt;
    if (!total) return LoadCode::data_out_of_bounds;
    length = *total;
  }
  if (!range_fits(accessor.byte_offset, length, view.byte_length)) return LoadCode::data_out_of_bounds;
  const auto offset = checked_add(view.byte_offset, accessor.byte_offset);
  if (!offset) return LoadCode::data_out_of_bounds;

  std::vector<std::byte> bytes;
  if (const LoadCode code = read_buffer_range(directory, asset, view.buffer, *offset, length, bytes);
      code != LoadCode::success) {
    return code;
  }

  // Allocated only after the read succeeded, so a huge count in a broken file has already failed
  // the range checks.
  std::vector<Element> elements(accessor.count);
  for (uint64_t i = 0; i < accessor.count; ++i) {
    const std::byte* source = bytes.data() + i * stride;
    if constexpr (std::is_same_v<Element, uint32_t>) {
      // Unsigned short indices are widened to 32 bits. memcpy is used throughout because offset
      // and stride need not align the source for its type.
      if (element == 2) {
        uint16_t index = 0;
        std::memcpy(&index, source, sizeof(index));
        elements[i] = index;
      } else {
        std::memcpy(&elements[i], source, sizeof(uint32_t));
      }
    } else {
      std::memcpy(&elements[i], source, sizeof(Element));
    }
  }
  return elements;
}

// The template body is visible only in this file, so another Element type needs an instantiation
// here and its extern declaration in the header, or callers fail to link.
template std::variant<std::vector<uint32_t>, LoadCode> read_accessor<uint32_t>(
    const std::filesystem::path&, const gltf::Asset&, const gltf::Accessor&);
template std::variant<std::vector<gpu::vec2>, LoadCode> read_accessor<gpu::vec2>(
    const std::filesystem::path&, const gltf::Asset&, const gltf::Accessor&);
template std::variant<std::vector<gpu::vec3>, LoadCode> read_accessor<gpu::vec3>(
    const std::filesystem::path&, const gltf::Asset&, const gltf::Accessor&);
template std::variant<std::vector<gpu::vec4>, LoadCode> read_accessor<gpu::vec4>(
    const std::filesystem::path&, const gltf::Asset&, const gltf::Accessor&);

}  // namespace qm
