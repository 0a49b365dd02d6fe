// Default options of the sanitizer runtimes in a -DQM_SANITIZE=ON build,
// linked into every executable. The runtimes look these functions up at
// start; the environment's *SAN_OPTIONS come after and override them.
extern "C" {

const char* __asan_default_options() {
  return "detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1";
}

// Leaks inside the Vulkan driver, loader and validation layer are not ours
// to mend: the file names those libraries only.
const char* __lsan_default_options() { return "suppressions=" QM_LSAN_SUPPRESSIONS; }

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// The Vulkan loader unloads the driver and the layers when an instance
// goes; a leak report made at exit could then no longer name the library
// an allocation came from, and the suppressions, which go by library, would
// not apply. Libraries stay loaded in this build.
int dlclose(void*) { return 0; }

}  // extern "C"
