#pragma once
// The group-level entries of the media platform adapter: platform up and
// down per pass, capture, encoder channels and the stream pump.
//
// Minimal form: nothing is driven on the platform yet. The start and stop
// functions log and succeed, and the pump delivers no frames: it waits until
// StopGetStream or its 5 s time-out, as the real pump does when no encoded
// data arrives. The platform adapter replaces this module.
#include "config.h"

// 0, or the platform's error code after logging (the device then reboots).
int StartSys();
int StopSys();

// with_display: also the composite display output of composite-video boards.
int StartVi(int group, vi_par& vi, stream_par (&streams)[4], sys_par& sys, bool with_display);
int StopVi(int group, vi_par& vi, bool with_display);
// Restarts the group's capture only; its encoders keep running.
void RestartVi(int group, vi_par& vi, stream_par (&streams)[4], sys_par& sys);

// 0 or -1.
int StartVenc(int group, int stream, vi_par& vi, venc_par& venc, sys_par& sys);
void StopVenc(int group, int stream);

// Runs the stream pump on the calling thread until StopGetStream, 5 s without
// data or a failed wait. A StopGetStream made while no pump runs is forgotten
// when the next pump starts.
void StartGetStream();
// Ends the running pump; callable from any thread, blocks at most about 1 s.
void StopGetStream();
