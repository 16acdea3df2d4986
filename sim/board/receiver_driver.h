#pragma once
// The simulated board's HDMI receiver drivers: each reports its input's
// signal format to the input monitor on every change, as the board's drivers
// do over netlink; here over the unix datagram socket the monitor listens on
// under BOX_ROOT (receiver_monitor_socket()), sent from the driver's own
// bound address (receiver_driver_socket()), which is how the monitor knows
// the sender.
#include "input_monitor_it66021x4.h"
#include "mpp/sim_input.h"

namespace board {

// The report receiver port 3 - input sends for `state`: no signal (width 0)
// when the input is absent; an interlaced input is reported by its field
// height and field rate, as the receivers measure it.
receiver_report receiver_report_for(int input, const mpp::input_state& state);

// Sends one report without waiting. 0, or -1 when it could not be sent
// (no monitor listening, no BOX_ROOT).
int receiver_send(const receiver_report& report);

// Reports input `input` (0..3) in `state`: receiver_send(receiver_report_for()).
int receiver_report_input(int input, const mpp::input_state& state);

} // namespace board
