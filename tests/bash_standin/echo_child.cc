// The program the stand-in's tests start through it: prints each argument on
// a line of its own, then "stdin:" and every byte it read from standard
// input, writes "child stderr" and a line break on standard error, and exits
// with 7.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

int main(int argc, char** argv) {
  // Text mode would turn "\n" into "\r\n"; the tests compare exact bytes.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  for (int i = 1; i < argc; ++i) std::printf("%s\n", argv[i]);
  std::fputs("stdin:", stdout);
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) std::fwrite(buffer, 1, got, stdout);
  std::fputs("child stderr\n", stderr);
  return 7;
}
