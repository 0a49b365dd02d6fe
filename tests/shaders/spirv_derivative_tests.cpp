// Implicit derivatives (implicit-LOD sampling, dFdx, fwidth, ...) are taken
// over a 2 x 2 quad of invocations; once an invocation of the quad has
// discarded, they are undefined. Every fragment program must therefore take
// them before it may discard, or use explicit gradients or LODs afterwards.
// The check reads the compiled SPIR-V: in each function, no implicit
// derivative (nor a call to a function that takes one) comes after a discard
// (OpKill, OpTerminateInvocation, or a call to a function that may
// discard) in the order of the code. Structured control flow lays out a
// branch's code after its header, so a derivative in the code after the
// discarding branch, or in its sibling branch, is reported; a discard inside
// a loop with a derivative earlier in the loop body would need more than
// this (no program has one).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr uint32_t SPIRV_MAGIC = 0x07230203u;
constexpr uint16_t OP_NAME = 5;
constexpr uint16_t OP_ENTRY_POINT = 15;
constexpr uint16_t OP_FUNCTION = 54;
constexpr uint16_t OP_FUNCTION_END = 56;
constexpr uint16_t OP_FUNCTION_CALL = 57;
constexpr uint16_t OP_KILL = 252;
constexpr uint16_t OP_TERMINATE_INVOCATION = 4416;
constexpr uint32_t EXECUTION_MODEL_FRAGMENT = 4;

// Opcodes whose result depends on implicit derivatives.
const std::map<uint16_t, const char*> IMPLICIT_DERIVATIVES = {
    {87, "OpImageSampleImplicitLod"},
    {89, "OpImageSampleDrefImplicitLod"},
    {91, "OpImageSampleProjImplicitLod"},
    {93, "OpImageSampleProjDrefImplicitLod"},
    {105, "OpImageQueryLod"},
    {207, "OpDPdx"},
    {208, "OpDPdy"},
    {209, "OpFwidth"},
    {210, "OpDPdxFine"},
    {211, "OpDPdyFine"},
    {212, "OpFwidthFine"},
    {213, "OpDPdxCoarse"},
    {214, "OpDPdyCoarse"},
    {215, "OpFwidthCoarse"},
    {305, "OpImageSparseSampleImplicitLod"},
    {307, "OpImageSparseSampleDrefImplicitLod"},
    {309, "OpImageSparseSampleProjImplicitLod"},
    {311, "OpImageSparseSampleProjDrefImplicitLod"},
};

struct Instruction {
  uint16_t opcode = 0;
  std::vector<uint32_t> operands;
};

struct Function {
  uint32_t id = 0;
  std::vector<Instruction> body;
};

struct Module {
  bool fragment = false;
  std::map<uint32_t, std::string> names;
  std::vector<Function> functions;
};

std::string literal_string(const std::vector<uint32_t>& operands, size_t first) {
  std::string text;
  for (size_t i = first; i < operands.size(); ++i) {
    char bytes[4];
    std::memcpy(bytes, &operands[i], 4);
    for (char c : bytes) {
      if (c == '\0') return text;
      text += c;
    }
  }
  return text;
}

Module read_module(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() % 4 != 0 || bytes.size() < 20) throw std::runtime_error(path.string() + ": not SPIR-V");
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  if (words[0] != SPIRV_MAGIC) throw std::runtime_error(path.string() + ": no SPIR-V magic number");

  Module module;
  Function* current = nullptr;
  for (size_t at = 5; at < words.size();) {
    const uint32_t count = words[at] >> 16;
    if (count == 0 || at + count > words.size()) throw std::runtime_error(path.string() + ": bad word count");
    Instruction instruction{uint16_t(words[at] & 0xFFFFu), {words.begin() + long(at) + 1, words.begin() + long(at + count)}};
    at += count;
    switch (instruction.opcode) {
      case OP_NAME: module.names[instruction.operands.at(0)] = literal_string(instruction.operands, 1); break;
      case OP_ENTRY_POINT:
        module.fragment = module.fragment || instruction.operands.at(0) == EXECUTION_MODEL_FRAGMENT;
        break;
      case OP_FUNCTION:
        module.functions.push_back({instruction.operands.at(1), {}});
        current = &module.functions.back();
        break;
      case OP_FUNCTION_END: current = nullptr; break;
      default:
        if (current) current->body.push_back(std::move(instruction));
    }
  }
  return module;
}

bool is_discard(const Instruction& i) { return i.opcode == OP_KILL || i.opcode == OP_TERMINATE_INVOCATION; }
uint32_t callee(const Instruction& i) { return i.opcode == OP_FUNCTION_CALL ? i.operands.at(2) : 0; }

struct Analysis {
  bool discards = false;              // some function of the module may discard
  std::vector<std::string> findings;  // derivatives after a discard
};

Analysis analyse(const Module& module) {
  // The functions that take implicit derivatives and those that may
  // discard, through their calls too (SPIR-V has no recursion).
  std::set<uint32_t> deriving, discarding;
  for (bool changed = true; changed;) {
    changed = false;
    for (const Function& f : module.functions) {
      for (const Instruction& i : f.body) {
        if ((IMPLICIT_DERIVATIVES.count(i.opcode) || deriving.count(callee(i))) && deriving.insert(f.id).second)
          changed = true;
        if ((is_discard(i) || discarding.count(callee(i))) && discarding.insert(f.id).second) changed = true;
      }
    }
  }
  Analysis analysis;
  analysis.discards = !discarding.empty();
  for (const Function& f : module.functions) {
    const auto name = module.names.find(f.id);
    const std::string function = name != module.names.end() ? name->second : "%" + std::to_string(f.id);
    bool after_discard = false;
    for (size_t n = 0; n < f.body.size(); ++n) {
      const Instruction& i = f.body[n];
      if (after_discard) {
        if (const auto op = IMPLICIT_DERIVATIVES.find(i.opcode); op != IMPLICIT_DERIVATIVES.end()) {
          analysis.findings.push_back(function + " instruction " + std::to_string(n) + ": " + op->second);
        } else if (deriving.count(callee(i))) {
          analysis.findings.push_back(function + " instruction " + std::to_string(n) + ": call of " +
                                      module.names.at(callee(i)));
        }
      }
      if (is_discard(i) || discarding.count(callee(i))) after_discard = true;
    }
  }
  return analysis;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(DiscardingPrograms, TakeNoImplicitDerivativeAfterADiscard) {
  std::set<std::string> discarding;
  for (const auto& entry : std::filesystem::directory_iterator(QM_SHADER_BINARY_DIR)) {
    if (entry.path().extension() != ".spv") continue;
    const Module module = read_module(entry.path());
    if (!module.fragment) continue;
    const Analysis analysis = analyse(module);
    if (analysis.discards) discarding.insert(entry.path().filename().string());
    EXPECT_TRUE(analysis.findings.empty()) << entry.path().filename().string() << ":\n" << joined(analysis.findings);
  }
  // The check saw the discard of both alpha-tested programs.
  EXPECT_TRUE(discarding.count("prepass_discard.frag.spv"));
  EXPECT_TRUE(discarding.count("shadow_pass_discard.frag.spv"));
}

TEST(DiscardingPrograms, TheCheckFindsEveryKindOfDerivativeAfterADiscard) {
  struct Case {
    const char* program;
    bool reported;
  };
  const Case cases[] = {
      {"sample_after_discard", true},
      {"sample_before_discard", false},
      {"explicit_lod_after_discard", false},
      {"derivative_after_discard", true},
      {"sample_after_discarding_call", true},
      {"sampling_call_after_discard", true},
      {"sampling_call_before_discard", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const Analysis analysis =
        analyse(read_module(std::filesystem::path(QM_DERIVATIVE_FIXTURE_DIR) / (std::string(c.program) + ".frag.spv")));
    EXPECT_TRUE(analysis.discards);
    EXPECT_EQ(!analysis.findings.empty(), c.reported) << joined(analysis.findings);
  }
}

}  // namespace
