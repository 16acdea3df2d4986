/*
 * Asks the kernel for an interface's link state with an ethtool request over a throwaway socket,
 * and folds failures into 0.
 */
#include "link.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

int link(const std::string& ifname) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error_c(__FILE__, "Cannot get control socket: %s", strerror(errno));
        return 0;
    }
    ethtool_value value;
    memset(&value, 0, sizeof value);
    value.cmd = ETHTOOL_GLINK;
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // The zeroed structure and the length limit keep the name terminated; a longer name is cut.
    strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    // The kernel writes its answer through this pointer, so value must live until ioctl returns.
    ifr.ifr_data = reinterpret_cast<char*>(&value);
    int result = 0;
    if (ioctl(fd, SIOCETHTOOL, &ifr) == 0) {
        log_debug_c(__FILE__, "Link(%s) detected: %d", ifname.c_str(), int(value.data));
        result = value.data ? 1 : 0;
    } else if (errno != EOPNOTSUPP) {
        log_error_c(__FILE__, "Cannot get link status: %s", strerror(errno));
    }
    close(fd);
    return result;
}
