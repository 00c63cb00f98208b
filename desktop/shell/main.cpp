/*
 * Passes the process arguments to run(), which ends the process itself through _exit.
 */
#include "desktop/shell/run.hpp"

int main(int argc, char** argv) { return halvorstine::shell::run(argc, argv); }
