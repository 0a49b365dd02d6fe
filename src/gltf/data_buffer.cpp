/*
 * Tells JSON glTF from GLB by the first bytes and loads a file or a byte span into memory with the
 * padding simdjson needs. Both loaders fill the same members, and bytes() then exposes the data
 * without the padding. Failures come back as false and leave the previous contents in place.
 */
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>

#include "gltf/gltf.h"

namespace qm::gltf {

FileType determine_file_type(std::span<const std::byte> data) {
  constexpr char magic[4] = {'g', 'l', 'T', 'F'};
  if (data.size() >= 4 && std::memcmp(data.data(), magic, 4) == 0) return FileType::glb;
  size_t i = 0;
  constexpr unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
  // A UTF-8 byte order mark is skipped, so EF BB BF 20 7B still counts as JSON.
  if (data.size() >= 3 && std::memcmp(data.data(), bom, 3) == 0) i = 3;
  for (; i < data.size(); ++i) {
    const auto c = static_cast<char>(data[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' ? FileType::json : FileType::invalid;
  }
  return FileType::invalid;
}

bool DataBuffer::load_from_file(const std::filesystem::path& path, uint64_t byte_offset) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const uint64_t file_size = std::filesystem::file_size(path, ec);
  if (ec || byte_offset > file_size) return false;
  const uint64_t size = file_size - byte_offset;
  // Keeps the padded size below from wrapping around.
  if (size > SIZE_MAX - simdjson::SIMDJSON_PADDING) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  // The vector starts out zeroed, and the read fills only the first size bytes, so the padding
  // stays zero. An offset equal to the file size gives an empty but valid buffer.
  std::vector<std::byte> data(static_cast<size_t>(size) + simdjson::SIMDJSON_PADDING);
  file.seekg(static_cast<std::streamoff>(byte_offset));
  file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
  if (!file || static_cast<uint64_t>(file.gcount()) != size) return false;
  // Members change only after a complete read.
  data_ = std::move(data);
  size_ = static_cast<size_t>(size);
  path_ = path;
  file_byte_offset_ = byte_offset;
  return true;
}

bool DataBuffer::load_from_bytes(std::span<const std::byte> bytes, const std::filesystem::path& origin) {
  if (bytes.size() > SIZE_MAX - simdjson::SIMDJSON_PADDING) return false;
  // bytes must not point into this buffer, because assign overwrites the storage before the copy.
  data_.assign(bytes.size() + simdjson::SIMDJSON_PADDING, std::byte{0});
  std::copy(bytes.begin(), bytes.end(), data_.begin());
  size_ = bytes.size();
  path_ = origin;
  file_byte_offset_ = 0;
  return true;
}

std::span<const std::byte> DataBuffer::bytes() const { return {data_.data(), size_}; }

}  // namespace qm::gltf
