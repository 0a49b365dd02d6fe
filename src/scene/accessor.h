#pragma once
// Reading glTF buffer data straight from the files (or embedded bytes) that
// the parsed file points to. Every range is checked against its buffer view,
// its buffer and the file before a byte is read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <variant>
#include <vector>

#include "gltf/gltf.h"
#include "scene/load_codes.h"
#include "shaders/gpu_types.h"

namespace qm {

// The file behind buffer `buffer` (directory joined with its URI's path), or
// empty when its data is not in a file.
std::filesystem::path buffer_file_path(const std::filesystem::path& directory, const gltf::Asset& asset,
                                       size_t buffer);

// Reads `length` bytes that start `offset` bytes into buffer `buffer`: from
// its file after the URI's file byte offset, or from its embedded bytes.
// Returns success or buffer_not_uri, buffer_open_failed,
// buffer_read_failed (also when the file ends before the range) or
// data_out_of_bounds (the range leaves the buffer's byte length or its
// embedded bytes).
LoadCode read_buffer_range(const std::filesystem::path& directory, const gltf::Asset& asset, size_t buffer,
                           uint64_t offset, uint64_t length, std::vector<std::byte>& out);

// The most elements an accessor without a buffer view may have: its zeros
// come from no file, so nothing else bounds what they would take.
inline constexpr uint64_t MAX_ZERO_FILLED_ELEMENTS = uint64_t(1) << 26;

// The accessor's elements. Element is uint32_t (indices, from unsigned short
// or unsigned int components) or gpu::vec2 / vec3 / vec4 (float VEC2 / VEC3
// / VEC4); the caller has checked the accessor's types, a mismatch throws
// std::invalid_argument. Without a buffer view the elements are zeros; a
// sparse accessor's values then replace the elements it names. Codes: those
// of read_buffer_range, data_out_of_bounds for elements past a buffer view
// or a byte stride smaller than one element, sparse_indices_invalid and
// zero_fill_too_large (more than MAX_ZERO_FILLED_ELEMENTS without a buffer
// view).
template <typename Element>
std::variant<std::vector<Element>, LoadCode> read_accessor(const std::filesystem::path& directory,
                                                           const gltf::Asset& asset,
                                                           const gltf::Accessor& accessor);

extern template std::variant<std::vector<uint32_t>, LoadCode> read_accessor<uint32_t>(
    const std::filesystem::path&, const gltf::Asset&, const gltf::Accessor&);
extern template std::variant<std::vector<gpu::vec2>, LoadCode> read_accessor<gpu::vec2>(
    const std::filesystem::path&, const gltf::Asset&, const gltf::Accessor&);
extern template std::variant<std::vector<gpu::vec3>, LoadCode> read_accessor<gpu::vec3>(
    const std::filesystem::path&, const gltf::Asset&, const gltf::Accessor&);
extern template std::variant<std::vector<gpu::vec4>, LoadCode> read_accessor<gpu::vec4>(
    const std::filesystem::path&, const gltf::Asset&, const gltf::Accessor&);

}  // namespace qm
