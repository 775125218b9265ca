// Program entry of zelto-norvak: everything is in the command-line module,
// except the standalone MCP server, which no command starts: the
// environment variable ZELTO_NORVAK_TOOLSERVER=<repository root> makes the
// program that server, on its standard input and output (toolserver.hpp).
#include <cstdlib>

#include "cli/cli.hpp"
#include "toolserver/toolserver.hpp"

int main(int argc, char** argv) {
  if (const char* root = std::getenv(zn::TOOLSERVER_ENV); root != nullptr && *root != '\0') {
    return zn::toolserver_main(root);
  }
  return zn::cli::main(argc, argv);
}
