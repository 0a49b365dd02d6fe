// The bindless set as every program of the renderer declares it.
#extension GL_EXT_nonuniform_qualifier : require

layout(set = 0, binding = 0, std430) buffer Words { uint words[]; } buffers[];
layout(set = 0, binding = 1, rgba8) uniform readonly image2D storage_images[];
layout(set = 0, binding = 2) uniform texture2D sampled_images[];
layout(set = 0, binding = 3) uniform sampler samplers[];
