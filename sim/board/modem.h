#pragma once
// The simulated board's cellular module: one of the five supported models
// behind ptys, declared by $BOX_ROOT/sim/board/g4_module (its text names the
// model: "ME909s", "SIM7600", "A7600", "YSMU101", "FM150-AE"; empty means
// SIM7600; no file, no module).
//
// It makes the model's serial ports ("/dev/ttyUSB0".."3" under BOX_ROOT;
// a node that already exists, such as a test's own pty, is left alone), adds
// the model's line to the simulated "lsusb", echoes every command as modules
// do and answers from $BOX_ROOT/sim/board/modem.conf, read at every command
// ("key=value" lines):
//   reg=1            registration value of +CREG/+CGREG/+CEREG
//   csq=20,99        +CSQ
//   operator=46000   +COPS operator (empty: "+COPS: 0")
//   act=7            +COPS access technology
//   cnsmod=8         +CNSMOD
//   ndisstat=1       ^NDISSTATQRY
//   hcsq="LTE",48,40,140,21
//   rsrp=-95         +ynwinfo
//   imei=861234567890123
//   model=...        the model name the module reports
//   cnbp=...         the +CNBP answer
//   dialmode=0       A7600 dial mode until "AT+DIALMODE=0" arrives
//   lease=1          a dial (or the dial tool, or the A7600's DHCP client
//                    in dial mode 0) writes the interface's lease; 0 never
//   lease_ip, lease_mask, lease_route, lease_dns
//   rmc, gga         NMEA sentences sent on the FM150-AE GPS port once a
//                    second after "at+gtgpspower=1"
// and per command name (the command up to '?' or '=', upper case):
//   AT+CSQ.answer=ERROR or "+CME ERROR: 10"   instead of the answer
//   AT+CSQ.delay_ms=1500                        answer late
//   AT+CSQ.silent=1                             echo only, no answer
// Each line received is appended to $BOX_ROOT/sim/board/modem.log as
// "<port> <line>". The dial tools ("fibocom-dial", "simcom-cm"), "killall",
// "ps" and "ifconfig -a" get answers that follow the module's state.
#include <string>

// Starts the declared module (nothing without the file): 0, or -1 when a
// port cannot be made.
int sim_modem_start();
// Stops the module and removes its answers (tests; process exit).
void sim_modem_stop();
// The running model's "lsusb" line; empty when none runs.
std::string sim_modem_lsusb_line();
