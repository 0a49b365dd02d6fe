#pragma once
// Procedural textures of the forest: a base colour and a matching
// tangent-space normal map for each surface. Foliage colour maps carry alpha
// for alpha-tested drawing.
#include <string>
#include <vector>

#include "forest_gen/png.h"

namespace forest {

struct TexturePair {
  std::string name;  // file stem: <name>_color.png and <name>_normal.png
  Image colour;      // RGB, or RGBA for foliage
  Image normal;      // RGB: x right, y toward the top of the picture, z out
};

TexturePair make_bark_texture();
TexturePair make_birch_bark_texture();
TexturePair make_ground_texture();
TexturePair make_rock_texture();
// Left half: a broadleaf twig; right half: a conifer spray.
TexturePair make_leaf_texture();
TexturePair make_fern_texture(int variant);
TexturePair make_grass_texture(int variant);

}  // namespace forest
