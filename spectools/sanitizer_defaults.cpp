// Defaults of the sanitizer runtimes, linked into every program and test of a sanitizer
// build (-DSPECTOOLS_SANITIZE=ON) and into nothing else. They hold in every process,
// including the programs that the end-to-end tests start with an environment of their own,
// where variables such as ASAN_OPTIONS would not reach.

extern "C" {

// Every finding ends the process with a report; leaks are findings too.
const char* __asan_default_options() {
  return "detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1";
}

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// A suppressed leak is no finding: no statistics of the suppressions on standard error,
// where the end-to-end tests compare every line.
const char* __lsan_default_options() { return "print_suppressions=0"; }

// Leaks of system libraries that this project cannot fix: fontconfig keeps its
// configuration for the life of the process (the text of specplot's pictures).
const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
}
