#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "core/ids.h"

namespace qm {

// Slots addressed by versioned ids. Released slots go on a stack and are
// reused last-released-first; a slot whose version would pass 0xFFFFFFFE is
// retired for good.
template <typename Record, typename IdType>
struct ResourcePool {
  std::vector<Record> slots;
  std::vector<uint32_t> versions;
  std::vector<uint64_t> free_indices;

  IdType allocate(Record record);
  bool release(IdType id);
  bool is_valid(IdType id) const { return id.index < slots.size() && versions[id.index] == id.version; }
  // Precondition: is_valid(id). The reference lives until the next allocate.
  Record& slot(IdType id) { return slots[id.index]; }
  const Record& slot(IdType id) const { return slots[id.index]; }
  // Slots in use (allocated and not yet released).
  size_t live_count() const;
};

template <typename Record, typename IdType>
IdType ResourcePool<Record, IdType>::allocate(Record record) {
  if (free_indices.empty()) {
    slots.push_back(std::move(record));
    versions.push_back(1);
    return IdType{uint32_t(slots.size() - 1), 1};
  }
  const auto index = uint32_t(free_indices.back());
  free_indices.pop_back();
  slots[index] = std::move(record);
  return IdType{index, versions[index]};
}

template <typename Record, typename IdType>
bool ResourcePool<Record, IdType>::release(IdType id) {
  if (!is_valid(id)) return false;
  slots[id.index] = Record{};
  const uint32_t old_version = versions[id.index]++;
  if (old_version != 0xFFFFFFFEu) free_indices.push_back(id.index);
  return true;
}

template <typename Record, typename IdType>
size_t ResourcePool<Record, IdType>::live_count() const {
  size_t retired = 0;
  for (uint32_t v : versions) retired += (v == 0xFFFFFFFFu);
  return slots.size() - free_indices.size() - retired;
}

}  // namespace qm
