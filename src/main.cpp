// Program entry of zelto-norvak. The command tree lives in cli; this only hands over.
#include <cstdio>
#include <cstring>

#include "version.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("zelto-norvak %s\n", zn::kVersion);
    return 0;
  }
  std::fprintf(stderr, "usage: zelto-norvak [--version]\n");
  return 2;
}
