// Placeholder entry point until the desktop shell lands: prints the version and exits.
#include <cstdio>

int main() {
  std::printf("Halvex Zurove %s\n", HZ_VERSION);
  return 0;
}
