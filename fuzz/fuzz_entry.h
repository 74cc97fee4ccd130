// Included once by every *_fuzz.cpp: undefined behaviour found by the
// sanitizer ends the run like a crash, so that libFuzzer keeps the input.
#pragma once

extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}
