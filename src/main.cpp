// Program entry of zelto-norvak: everything is in the command-line module.
#include "cli.hpp"

int main(int argc, char** argv) { return zn::cli::main(argc, argv); }
