#pragma once
#include <cstdint>
#include <functional>

namespace qm {

// A slot index and a version. The index is also the resource's element in
// the bindless arrays. As one 64-bit value the index is the low half.
template <typename Tag>
struct Id {
  uint32_t index = 0;
  uint32_t version = 0;

  constexpr uint64_t packed() const { return (uint64_t(version) << 32) | index; }
  friend constexpr bool operator==(Id, Id) = default;
};

struct BufferTag;
struct ImageTag;
struct SamplerTag;
using BufferId = Id<BufferTag>;
using ImageId = Id<ImageTag>;
using SamplerId = Id<SamplerTag>;

static_assert(sizeof(BufferId) == 8 && alignof(BufferId) == 4);

}  // namespace qm
