#pragma once
// Audio capture of the four input groups.
//
// Minimal form of the capture: StartAi and StopAi start and stop nothing yet
// (the platform adapter's audio capture replaces them). StartAenc and StopAenc
// are complete: the encode channels belong to StartAi and StopAi here.
#include "config.h"

// The three middle numbers are not used.
int StartAi(int group, int unused1, int unused2, int unused3, sys_par& sys);
int StopAi(int group, sys_par& sys);
int StartAenc(int group, sys_par& sys);
int StopAenc(int group, sys_par& sys);
