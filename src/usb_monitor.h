#pragma once
// The block-device hot-plug monitor.
//
// Minimal form: no monitor thread is started yet. The hot-plug monitor
// replaces this module.

void start_usb_monitor();
