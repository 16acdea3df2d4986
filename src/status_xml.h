#pragma once
// The device's live status as XML elements for "/get_status": version and
// times, board flags, CPU, temperature and memory, record storage, network
// counters, the wired LAN's DHCP lease, the virtual ONVIF addresses, the
// cellular and Wi-Fi links, per input group the audio levels and the capture,
// and per stream the encoder, the URLs the device serves it under and the
// state of every push output. Nothing is cached and nothing is locked: every
// value is read at the time of the call.
#include <sstream>
#include <string>

// Appends the device status elements to `out`; never fails. The served
// stream URLs name `local_address`, the address the asking client reached
// (the first LAN port's address when empty), and the ports in use.
void status2xml(std::stringstream& out, const std::string& local_address);

// The element "framerate" of a stream: the input's measured rate when it lies
// within 11..75 and below the encoder's rate, else the encoder's rate.
unsigned stream_status_framerate(unsigned measured, unsigned encoder);
// The page that a peer-to-peer viewer opens for a stream: its signalling URL
// without a leading "ws://" or "wss://", behind "https://", then "/live/" and
// the stream's uuid.
std::string p2p_viewer_url(const std::string& signalling_url, const std::string& uuid);

// Lowers the uplink preference (route_order: 0 wired LAN, 1 Wi-Fi, 2
// cellular) to an uplink that can serve: no cellular module or cellular off
// leaves Wi-Fi, no Wi-Fi leaves the wired LAN, and an access point is no
// uplink. Changes g_sys only; save_config stores it later.
void check_route_order();
