// The libraries under the players keep allocations of their own for the life of the process
// (the sound server's context, GLib's start-up).

// The sanitizer runtime looks these up by name, so they stay visible although our code is hidden.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  // Whole stacks, so that the leaks below are told apart by the library they come through.
  return "fast_unwind_on_malloc=0";
}

extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so.0\n"
         "leak:libpulse.so.0\n";
}
