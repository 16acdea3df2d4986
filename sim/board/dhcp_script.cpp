#include "board/dhcp_script.h"

#include "current_dir.h"

// udhcpc runs it with the event as $1 and the lease in the environment. On
// bound and renew it writes the lease into four files beside itself, each
// through a temporary file and a rename so that box never reads half a file;
// the address file comes last, since box looks at the other three only when
// the address file changed.
const std::string& udhcpc_script_text() {
    static const std::string text = R"SH(#!/bin/sh
# DHCP client hook: the lease goes into <interface>_dhcp_mask, _dhcp_route,
# _dhcp_dns (one server per line) and, last, _dhcp_ip, next to this script.
dir=$(dirname "$0")
[ -n "$interface" ] || exit 0

put() {
    printf '%s' "$2" > "$dir/$interface$1.tmp" && mv -f "$dir/$interface$1.tmp" "$dir/$interface$1"
}

case "$1" in
bound|renew)
    gw=
    for r in $router; do gw=$r; break; done
    servers=
    for d in $dns; do servers="$servers$d
"; done
    put _dhcp_mask "$subnet
"
    put _dhcp_route "${gw:+$gw
}"
    put _dhcp_dns "$servers"
    put _dhcp_ip "$ip
"
    ;;
esac
exit 0
)SH";
    return text;
}

int sim_lay_udhcpc_script(const std::string& dir) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    return string2file_atomic(path + "udhcpc.script", udhcpc_script_text(), 0755);
}
