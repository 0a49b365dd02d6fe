// The numbers the CPU and the shader programs share. Included by C++ and by
// GLSL; a number that both sides use lives here only. They are macros (as the
// toggles of gpu_types.h): a program gets a constant only where it uses one,
// so a number added here leaves every other compiled program as it was.
#ifndef QM_CONSTANTS_H
#define QM_CONSTANTS_H

// Shadow cascades: each is one CASCADE_SIZE x CASCADE_SIZE half of the
// shadow atlas and one layer of the two ESM images.
#define CASCADE_COUNT 2u
#define CASCADE_SIZE 2048u

// Records of "Lights info"; the first light_count of them hold lights.
#define LIGHT_SLOT_COUNT 10u

// The bindless image index of "no image" in scene records.
#define NO_IMAGE 0xFFFFFFFFu

// Alpha-tested draws keep the texels whose base colour alpha is at least
// this; the loader maps a material's own cutoff onto it.
#define ALPHA_CUTOFF 0.5

// Pixels per side of a group of the ambient occlusion and fog programs, one
// invocation per pixel.
#define SCREEN_TILE 16u

// Depth-range reduction: the first pass runs one group per DEPTH_TILE x
// DEPTH_TILE pixels, every subsequent pass one group per
// DEPTH_PAIRS_PER_GROUP pairs of the pass before.
#define DEPTH_TILE 48u
#define DEPTH_PAIRS_PER_GROUP 2304u

// ESM blur (esm.glsl). An invocation blurs ESM_SEGMENT consecutive texels of
// one line: a row in the first pass, a column in the second. A first-pass
// group takes ESM_LINES rows, and only every ESM_LINES-th group of a column
// of groups works; a second-pass group takes ESM_BLOCK columns, one block of
// ESM_BLOCK x ESM_BLOCK texels standing for the ESM_SEGMENT / ESM_BLOCK
// blocks below it, and likewise only every one of that many works.
#define ESM_SEGMENT 64u
#define ESM_LINES 8u
#define ESM_BLOCK 8u

#ifdef __cplusplus
#include <cstdint>

namespace qm {

// Where the program reads its SPIR-V files, relative to its working
// directory. The build writes them there (CMakeLists.txt reads this line).
inline constexpr const char* SHADER_DIRECTORY = "./src/shaders/bin/";

// Groups of `per_group` items each that cover `items`, the last one partly.
constexpr uint32_t group_count(uint32_t items, uint32_t per_group) { return (items + per_group - 1) / per_group; }

}  // namespace qm
#endif

#endif  // QM_CONSTANTS_H
