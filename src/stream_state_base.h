#pragma once
// Per-channel memory of a live stream's late joiners: their states, the start
// bytes a new viewer receives first, and the key frames merged into them.
#include <cstdint>
#include <map>
#include <mutex>

// Client states: live, waiting for start bytes, started (goes live at its
// key-frame number), starting (start bytes being sent outside the lock).
enum stream_client_state : int { CLIENT_LIVE = 0, CLIENT_WAITING = 1, CLIENT_STARTED = 2, CLIENT_STARTING = 3 };

template <typename StartData>
class stream_state_base {
public:
    std::map<uint32_t, int> clients;
    std::map<uint32_t, uint32_t> pending;
    std::map<uint32_t, uint32_t> started;
    StartData start_data;
    bool start_ready = false;
    int key_frames = 0;
    std::mutex mutex;

protected:
    // Viewers that were being started fall back to waiting; caller holds mutex.
    void reset_starting_clients_locked() {
        for (auto* m : {&pending, &started}) {
            for (auto& e : *m) {
                auto c = clients.find(e.first);
                if (c != clients.end() && c->second != CLIENT_STARTING) c->second = CLIENT_WAITING;
            }
            m->clear();
        }
    }
};
