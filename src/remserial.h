#pragma once
// The serial-to-TCP bridge.
//
// Minimal form: the bridge is never started; the remote access module
// replaces this one.

// The 10-second check that keeps the bridge in line with its settings.
void check_remserial();
// "killall remserial": the periodic check starts the bridge again from the
// stored settings.
void stop_remserial();
