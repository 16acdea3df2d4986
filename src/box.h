#pragma once
// The process entry: start-up, every service in order, then the main loop.
int box_main(int argc, char** argv);
