#include <cstdio>

#include "version.h"

int main() {
  std::printf("parlivo %s\n", parlivo::program_version());
  return 0;
}
