#pragma once
// The stand-ins for the media platform and the muxer libraries run on
// libavcodec/libavformat; their diagnostics go into box's own log instead of
// raw lines on standard error (errors and warnings kept, chatter at debug).
void sim_route_libav_log();
