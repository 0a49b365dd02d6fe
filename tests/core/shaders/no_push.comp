#version 460
// A compute program without push constants.
layout(local_size_x = 1) in;

void main() {}
