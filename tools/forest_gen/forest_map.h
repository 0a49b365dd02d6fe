#pragma once
// A top-down map of the forest: trees, rocks, logs, plants, the camera path
// with its segment numbers and view directions, and the eight lights.
#include "forest_gen/forest_layout.h"
#include "forest_gen/png.h"

namespace forest {

Image draw_forest_map(const ForestLayout& layout);

}  // namespace forest
