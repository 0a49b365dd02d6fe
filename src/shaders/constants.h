// The numbers the CPU and the shader programs share. Included by C++ (in
// namespace qm) and by GLSL, where each is a `const uint`; a number that
// both sides use lives here only.
#ifndef QM_CONSTANTS_H
#define QM_CONSTANTS_H

#ifdef __cplusplus
#include <cstdint>
#define QM_SHARED(name, value) inline constexpr uint32_t name = value
namespace qm {
#else
#define QM_SHARED(name, value) const uint name = value
#endif

// Shadow cascades: each is one CASCADE_SIZE x CASCADE_SIZE half of the
// shadow atlas and one layer of the two ESM images.
QM_SHARED(CASCADE_COUNT, 2u);
QM_SHARED(CASCADE_SIZE, 2048u);

// Records of "Lights info"; the first light_count of them hold lights.
QM_SHARED(LIGHT_SLOT_COUNT, 10u);

// The bindless image index of "no image" in scene records.
QM_SHARED(NO_IMAGE, 0xFFFFFFFFu);

// Pixels per side of a group of the ambient occlusion and fog programs, one
// invocation per pixel.
QM_SHARED(SCREEN_TILE, 16u);

// Depth-range reduction: the first pass runs one group per DEPTH_TILE x
// DEPTH_TILE pixels (DEPTH_TILE_INVOCATIONS per side, each a square of
// DEPTH_TILE / DEPTH_TILE_INVOCATIONS pixels), every subsequent pass one group
// per DEPTH_PAIRS_PER_GROUP pairs of the pass before.
QM_SHARED(DEPTH_TILE, 48u);
QM_SHARED(DEPTH_TILE_INVOCATIONS, 16u);
QM_SHARED(DEPTH_PAIRS_PER_GROUP, 2304u);

// ESM blur (esm.glsl). An invocation blurs ESM_SEGMENT consecutive texels of
// one line: a row in the first pass, a column in the second. A first-pass
// group takes ESM_LINES rows, and only every ESM_LINES-th group of a column
// of groups works; a second-pass group takes ESM_BLOCK columns, one block of
// ESM_BLOCK x ESM_BLOCK texels standing for the ESM_SEGMENT / ESM_BLOCK
// blocks below it, and likewise only every one of that many works.
QM_SHARED(ESM_SEGMENT, 64u);
QM_SHARED(ESM_LINES, 8u);
QM_SHARED(ESM_BLOCK, 8u);

#undef QM_SHARED

#ifdef __cplusplus
// Where the program reads its SPIR-V files, relative to its working
// directory. The build writes them there (CMakeLists.txt reads this line).
inline constexpr const char* SHADER_DIRECTORY = "./src/shaders/bin/";

// Groups of `per_group` items each that cover `items`, the last one partly.
constexpr uint32_t group_count(uint32_t items, uint32_t per_group) { return (items + per_group - 1) / per_group; }

}  // namespace qm
#endif

#endif  // QM_CONSTANTS_H
