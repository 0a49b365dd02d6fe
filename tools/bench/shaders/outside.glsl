// Epilogue of the "-outside" variants: the program's vertex with x moved past
// the right clip plane (x > w for any w), so every primitive is culled before
// rasterisation while the program still does all of its work.
void main() {
  program_main();
  gl_Position.x = 3.0 * abs(gl_Position.w) + abs(gl_Position.x) + 1.0;
}
