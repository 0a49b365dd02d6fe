// Bounding spheres of point sets, for the material records' bounds
// (MaterialDescriptor, gpu_types.h).
#ifndef QM_SCENE_BOUNDS_H
#define QM_SCENE_BOUNDS_H

#include <vector>

#include "shaders/gpu_types.h"

namespace qm {

// The smallest sphere (centre xyz, radius w) that holds every point, to
// within rounding: the radius is the largest distance of a point from the
// stored centre, rounded up, so every point lies inside the sphere as
// stored. Radius 0 and centre 0 for an empty set.
gpu::vec4 smallest_enclosing_sphere(const std::vector<gpu::vec3>& points);

}  // namespace qm

#endif  // QM_SCENE_BOUNDS_H
