// brenlo-sim: runs the firmware on the simulated board.
#include "cli.h"

int main(int argc, char **argv) { return brenlo_tool::main_entry(argc, argv); }
