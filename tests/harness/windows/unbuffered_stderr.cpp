// A library for the Windows Pd that the Pd-level tests drive under wine (pd -lib ...): it
// makes Pd's standard error unbuffered. Pd for Windows flushes after each post but writes the
// newline that ends a printed line without flushing, so the last line of a message would
// wait in the C library's buffer until Pd prints something more; the tests read the console
// as it happens.
#include <cstdio>

extern "C" __declspec(dllexport) void unbuffered_stderr_setup() {
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}
