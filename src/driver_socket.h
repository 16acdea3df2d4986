#pragma once
// Unix datagram sockets between the simulated board's drivers and the
// monitors that listen to them (receiver reports, block-device events). On
// the device these messages come over netlink from the kernel; here a
// monitor accepts a datagram only when it was sent by this process from the
// driver's own bound address, which the credentials that come with every
// datagram prove.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

// `path` as a socket address; false when it is empty or too long.
bool unix_address(const std::string& path, sockaddr_un& addr, socklen_t& len);

// Monitor side: a close-on-exec datagram socket bound at `path` (an old
// socket file there is replaced) that receives its senders' credentials.
// The descriptor, -1 when no socket could be made, -2 when it could not be
// bound; errno set.
int driver_listen(const std::string& path);

// Takes one waiting datagram from a driver_listen socket without blocking:
// its length; 0 when none was waiting or it was dropped (longer than
// `size`, or not sent by this process from `driver_path`); -1 on a receive
// error.
int driver_receive(int fd, const std::string& driver_path, unsigned char* buf, size_t size);

// Driver side: a close-on-exec datagram socket bound at `path` (an old
// socket file there is replaced); the descriptor or -1.
int driver_bind(const std::string& path);
