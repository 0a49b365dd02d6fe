#include "core/spirv_reflection.h"

#include <spirv/unified1/spirv.hpp11>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

namespace qm {
namespace {

// One instruction: its opcode and the words after the first.
struct Instruction {
  spv::Op opcode;
  std::span<const uint32_t> operands;

  uint32_t operand(size_t i) const { return i < operands.size() ? operands[i] : 0; }
  // A literal string starting at operand i: bytes in word order, up to
  // the first zero byte.
  std::string string_at(size_t i) const {
    std::string text;
    for (; i < operands.size(); ++i) {
      for (int byte = 0; byte < 4; ++byte) {
        const char c = char((operands[i] >> (8 * byte)) & 0xFFu);
        if (c == '\0') return text;
        text += c;
      }
    }
    return text;
  }
};

// The module's declarations that the push-constant block's size and name
// depend on.
struct Declarations {
  std::unordered_map<uint32_t, Instruction> types;  // by result id, and the 32-bit constants
  std::unordered_map<uint32_t, std::string> names;
  std::unordered_map<uint32_t, uint32_t> array_strides;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> member_offsets;  // (structure, member)
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> matrix_strides;
  std::vector<uint32_t> push_constant_pointer_types;

  void add(const Instruction& instruction);
  uint32_t size_of(uint32_t type, uint32_t matrix_stride = 0, int depth = 0) const;
  uint32_t struct_size(const Instruction& structure, int depth) const;
  std::optional<ReflectedModule::PushBlock> push_block() const;
};

void Declarations::add(const Instruction& in) {
  switch (in.opcode) {
    case spv::Op::OpName:
      names[in.operand(0)] = in.string_at(1);
      break;
    case spv::Op::OpDecorate:
      if (spv::Decoration(in.operand(1)) == spv::Decoration::ArrayStride) array_strides[in.operand(0)] = in.operand(2);
      break;
    case spv::Op::OpMemberDecorate: {
      const std::pair member{in.operand(0), in.operand(1)};
      if (spv::Decoration(in.operand(2)) == spv::Decoration::Offset) member_offsets[member] = in.operand(3);
      if (spv::Decoration(in.operand(2)) == spv::Decoration::MatrixStride) matrix_strides[member] = in.operand(3);
      break;
    }
    case spv::Op::OpTypeInt:
    case spv::Op::OpTypeFloat:
    case spv::Op::OpTypeVector:
    case spv::Op::OpTypeMatrix:
    case spv::Op::OpTypeArray:
    case spv::Op::OpTypeRuntimeArray:
    case spv::Op::OpTypeStruct:
    case spv::Op::OpTypePointer:
      types.emplace(in.operand(0), in);
      break;
    case spv::Op::OpConstant:  // result type, result id, value
      types.emplace(in.operand(1), in);
      break;
    case spv::Op::OpVariable:  // result type, result id, storage class
      if (spv::StorageClass(in.operand(2)) == spv::StorageClass::PushConstant) {
        push_constant_pointer_types.push_back(in.operand(0));
      }
      break;
    default:
      break;
  }
}

// Bytes a value of `type` takes in an explicitly laid out block: scalars by
// their width, vectors by their components, matrices and arrays by their
// strides, structures up to the end of their last member, device addresses
// 8 bytes. Nesting deeper than any real block counts as 0.
uint32_t Declarations::size_of(uint32_t type, uint32_t matrix_stride, int depth) const {
  const auto found = types.find(type);
  if (found == types.end() || depth > 16) return 0;
  const Instruction& t = found->second;
  switch (t.opcode) {
    case spv::Op::OpTypeInt:
    case spv::Op::OpTypeFloat:
      return t.operand(1) / 8;
    case spv::Op::OpTypeVector:
      return t.operand(2) * size_of(t.operand(1), 0, depth + 1);
    case spv::Op::OpTypeMatrix:
      return t.operand(2) * (matrix_stride != 0 ? matrix_stride : size_of(t.operand(1), 0, depth + 1));
    case spv::Op::OpTypeArray: {
      const auto length = types.find(t.operand(2));
      const uint32_t count = length != types.end() ? length->second.operand(2) : 0;
      const auto stride = array_strides.find(type);
      return count * (stride != array_strides.end() ? stride->second : size_of(t.operand(1), matrix_stride, depth + 1));
    }
    case spv::Op::OpTypeStruct:
      return struct_size(t, depth);
    case spv::Op::OpTypePointer:
      return 8;
    default:
      return 0;
  }
}

uint32_t Declarations::struct_size(const Instruction& structure, int depth) const {
  const uint32_t id = structure.operand(0);
  uint32_t end = 0;
  for (uint32_t member = 0; member + 1 < structure.operands.size(); ++member) {
    const auto offset = member_offsets.find({id, member});
    const auto stride = matrix_strides.find({id, member});
    const uint32_t size =
        size_of(structure.operand(member + 1), stride != matrix_strides.end() ? stride->second : 0, depth + 1);
    end = std::max(end, (offset != member_offsets.end() ? offset->second : 0) + size);
  }
  return end;
}

std::optional<ReflectedModule::PushBlock> Declarations::push_block() const {
  if (push_constant_pointer_types.empty()) return std::nullopt;
  const auto pointer = types.find(push_constant_pointer_types.front());
  if (pointer == types.end()) return ReflectedModule::PushBlock{};
  const uint32_t block = pointer->second.operand(2);
  const auto structure = types.find(block);
  if (structure == types.end() || structure->second.opcode != spv::Op::OpTypeStruct) return ReflectedModule::PushBlock{};
  // The record inside the block, where the block wraps one structure.
  uint32_t named = block;
  if (structure->second.operands.size() == 2) {
    const auto member = types.find(structure->second.operand(1));
    if (member != types.end() && member->second.opcode == spv::Op::OpTypeStruct) named = member->first;
  }
  const auto name = names.find(named);
  return ReflectedModule::PushBlock{name != names.end() ? name->second : std::string(),
                                    struct_size(structure->second, 0)};
}

}  // namespace

ReflectedModule reflect_spirv(std::span<const uint32_t> words) {
  constexpr size_t HEADER_WORDS = 5;
  ReflectedModule reflected;
  Declarations declarations;
  for (size_t at = HEADER_WORDS; at < words.size();) {
    const uint32_t count = words[at] >> 16;
    if (count == 0 || count > words.size() - at) break;
    const Instruction instruction{spv::Op(words[at] & 0xFFFFu), words.subspan(at + 1, count - 1)};
    if (instruction.opcode == spv::Op::OpEntryPoint) {
      reflected.entry_points.push_back({instruction.string_at(2), instruction.operand(0)});
    }
    declarations.add(instruction);
    at += count;
  }
  reflected.push_block = declarations.push_block();
  return reflected;
}

}  // namespace qm
