#pragma once
// SOCKS5 client (RFC 1928) with the user name and password method (RFC
// 1929): opens a TCP connection to the proxy, negotiates the method and asks
// the proxy to connect on to a target. Used by the push URL check and the
// HLS upload; after `connect_target` the socket carries the target's bytes
// and `release_socket` hands it to its new owner.
//
// Every failure is logged once as an error and answers false. A socket not
// released is closed with the helper. Not shared between threads.
#include <cstdint>
#include <functional>
#include <string>

class socks5_helper {
public:
    socks5_helper() = default;
    ~socks5_helper();
    socks5_helper(const socks5_helper&) = delete;
    socks5_helper& operator=(const socks5_helper&) = delete;

    int sock = -1;          // TCP socket to the proxy, -1 none
    int io_timeout = 0;     // seconds: receive and send time-out after connecting (0 none)
    std::string proxy_host; // dotted IPv4 address or host name
    int proxy_port = 0;
    std::string user; // empty: no authentication offered
    std::string password;
    // Told the socket as soon as it exists and -1 before it is closed or
    // released, so that another thread may shut it down meanwhile.
    std::function<void(int)> on_socket;

    // Opens the connection to the proxy, waiting up to `seconds` (no limit
    // when 0 or less). A failure closes the socket.
    bool connect_to_proxy_timeout(int seconds);
    // Method negotiation; runs the password sub-negotiation when the proxy
    // chooses it.
    bool socks5_auth();
    bool authenticate_with_password();
    // CONNECT to host (dotted IPv4 or name) and port.
    bool connect_target(const std::string& host, int port);

    // The socket, now the caller's to close; the helper keeps none.
    int release_socket();
    void close_socket();

private:
    bool send_all(const std::string& bytes);
    bool recv_exact(uint8_t* out, size_t n);
};

// Request bytes (pure).
// Greeting: 05 02 00 02 with credentials, else 05 01 00.
std::string socks5_greeting(bool with_credentials);
// RFC 1929 request: 01, user length, user, password length, password. Both
// must be 1..255 bytes.
std::string socks5_password_request(const std::string& user, const std::string& password);
// CONNECT request: 05 01 00, the address (01 + 4 bytes for a dotted IPv4
// address, else 03 + length + name) and the port. False for a name longer
// than 255 bytes.
bool socks5_connect_request(const std::string& host, int port, std::string& out);
// Bytes of the bound address that follow a reply header of address type
// `atyp` (1 IPv4, 4 IPv6; the port included); -1 for the name type (3),
// whose length byte comes first, and for unknown types.
int socks5_reply_address_bytes(uint8_t atyp);
