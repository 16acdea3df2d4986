#include "frp.h"

#include "shell.h"

void check_frp() {}

void stop_frpc() { box_system("killall frpc"); }
