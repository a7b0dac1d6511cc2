// The desktop program's entry.
#include "app/src/app.h"

int main(int argc, char** argv) {
  return app::main_entry(argc, argv);
}
