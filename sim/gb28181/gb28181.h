#pragma once
// The GB28181 device library's plain interface (libgb28181s.so). This
// stand-in speaks SIP over UDP from the local port: REGISTER with a Digest
// answer (MD5, with or without qop) to the platform's challenge, refreshed at
// half the lifetime; a MANSCDP "Keepalive" MESSAGE every heartbeat (three
// unanswered ones register anew); an INVITE for the channel id or the device
// id, from the registered platform's address and port only, is answered with
// SDP, and after its ACK the pushed frames go to the offered address as an
// MPEG program stream over RTP/UDP (90 kHz clock, payload type 96) until BYE.
//
// On the simulated board it binds all addresses and talks to other than
// loopback addresses only inside a private network namespace (a test's
// sandbox); elsewhere it binds 127.0.0.1 and refuses other platforms.
//
// Pushes never wait: while streaming they go into a bounded queue (the
// oldest is dropped when full) that the device's own thread sends from;
// otherwise they are dropped at once. getstate and version may be called from
// any thread beside the pushes.
#include <cstdint>

extern "C" {

// GB28181_getstate values.
enum { GB28181_STATE_UNREGISTERED = 0, GB28181_STATE_REGISTERED = 1, GB28181_STATE_STREAMING = 2 };

// A new handle (> 0), or -1 when no more can be made.
int GB28181_new(void);
// The channel id the platform INVITEs (the device id is accepted too). 0 or -1.
int GB28181_setVideoCodecid(int handle, const char* channel_id);
// The local SIP address and port (before GB28181_start). 0 or -1.
int GB28181_setLocalBindPort(int handle, const char* address, int port);
// Starts registering with the platform; video_codec 96 (H.264) or 265
// (H.265). 0 when the registration process has started, -1 otherwise (bad
// argument, a platform address this board may not reach, the port taken).
int GB28181_start(int handle, const char* server_addr, const char* server_port, const char* server_id,
                  const char* user_id, const char* password, int video_codec, int reserved);
// Registration lifetime and keep-alive interval in seconds. 0 or -1.
int GB28181_registertime(int handle, int seconds);
int GB28181_heartbeattime(int handle, int seconds);
// One Annex B access unit (90 kHz timestamp) or one G.711 A-law frame (8 kHz
// timestamp); the 32-bit timestamp is the low part of the 64-bit one. 0 when
// taken or dropped, -1 for a bad handle or argument.
int GB28181_pushvideo(int handle, const unsigned char* data, int len, uint64_t timestamp, uint32_t timestamp32);
int GB28181_pushaudio(int handle, const unsigned char* data, int len, uint64_t timestamp, uint32_t timestamp32);
// GB28181_STATE_*, or -1 for a bad handle.
int GB28181_getstate(int handle);
// Writes the version text ("gb28181-sim 1.0"), cut to fit. 0 or -1.
int GB28181_version(char* buffer, int size);
// Ends the call (BYE) and the registration process. 0 or -1.
int GB28181_stop(int handle);
// Stops when needed and frees the handle. 0 or -1.
int GB28181_delete(int handle);
}
