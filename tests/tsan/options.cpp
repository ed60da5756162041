// Linked into every test program of the ThreadSanitizer build: a program run
// by hand is as strict as under CTest. TSAN_OPTIONS still sets each flag.
//   halt_on_error: the first race ends the program, with a failing status;
//   second_deadlock_stack: a lock-order report shows where both locks were
//   taken, not only the second;
//   external_symbolizer_path: clang 19's runtime does not find the
//   symbolizer on the PATH by itself, and a report without source lines
//   names no code.
#ifdef ZELC_TSAN_SYMBOLIZER
#define ZELC_TSAN_SYMBOLIZER_FLAG ":external_symbolizer_path=" ZELC_TSAN_SYMBOLIZER
#else
#define ZELC_TSAN_SYMBOLIZER_FLAG ""
#endif

extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1" ZELC_TSAN_SYMBOLIZER_FLAG;
}
