#pragma once
// What the GB28181 stand-in was given, for tests (the real library has no
// such calls): the start arguments (never the password) and the last pushes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct gb28181_sim_start {
    std::string server_addr, server_port, server_id, user_id, channel_id, bind_addr;
    int bind_port = 0;
    int video_codec = 0;
};

struct gb28181_sim_push {
    bool video = false;
    uint64_t timestamp = 0;
    uint32_t timestamp32 = 0;
    size_t length = 0;
};

// False for an unknown or unstarted handle.
bool gb28181_sim_started(int handle, gb28181_sim_start& out);
// The last pushes of the handle, oldest first (at most 256 kept).
std::vector<gb28181_sim_push> gb28181_sim_pushes(int handle);
// The local SIP port the handle is bound to (0 before start).
int gb28181_sim_sip_port(int handle);
