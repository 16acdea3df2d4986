/*
 * Passes the command line to box_main and returns its result as the exit status.
 */
#include "box.h"

int main(int argc, char** argv) { return box_main(argc, argv); }
