#pragma once
// The state lines of a program at start: factor 2.0 on a 1920 x 1080
// window, every other switch off, the path camera, the cursor free.
#include <string>
#include <vector>

namespace qm_test {

inline const std::vector<std::string> START_STATE_LINES = {
    "state: factor 2.0 render 960x540 display 1920x1080",
    "state: bypass off",
    "state: camera path",
    "state: toggle 0 off (ambient occlusion only)",
    "state: toggle 1 off (sun shadows off)",
    "state: toggle 2 off (cascades coloured)",
    "state: toggle shift+2 off (shading normals)",
    "state: toggle 3 off (point lights off)",
    "state: fog off",
    "state: cursor free",
};

}  // namespace qm_test
