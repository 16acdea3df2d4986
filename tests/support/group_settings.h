#pragma once
// Settings of the four input groups that many tests start from.

struct stream_par;

// Every stream encoding at width x height with no OSD; inputs with HDMI
// audio, no signal loss, no volume change.
void reset_osd_settings(unsigned width, unsigned height);

// Group g captures 1280x720p30 with no input present, no reset pending and
// no resolution line remembered.
void reset_capture_group(int g);

// Every output of the stream switched off (containers, servers, pushes).
void disable_stream_outputs(stream_par& s);
