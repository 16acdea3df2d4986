#pragma once
// nginx with the RTMP module as a publish target, started by a test inside
// its sandbox with its own configuration: no daemon, one process, pid, logs
// and temporary paths in its own directory, no access logs. Optionally a
// TLS front (the stream module) that hands the decrypted bytes to the RTMP
// server, for rtmps.
#include <memory>
#include <string>

#include "test_pki.h"

enum class nginx_role {
    rtmp, // the RTMP server, with the optional TLS front
    dav,  // an HTTPS upload server: PUT with full paths into dav_root() on tls_port()
};

class nginx_peer {
public:
    // tls_cert/tls_key: a TLS front on its own port when given (required for
    // dav). dav_login "user:password": the dav server wants that Basic login.
    explicit nginx_peer(const std::string& dir, const std::string& tls_cert = "", const std::string& tls_key = "",
                        nginx_role role = nginx_role::rtmp, const std::string& dav_login = "");
    ~nginx_peer();
    bool start(int wait_ms = 60000);
    void stop();
    int rtmp_port() const { return rtmp_port_; }
    int tls_port() const { return tls_port_; }
    std::string dav_root() const { return dir_ + "/www"; }
    std::string error_log() const;

private:
    std::string dir_;
    int rtmp_port_ = 0;
    int tls_port_ = 0;
    std::unique_ptr<child_program> process_;
};

// Whether nginx and its RTMP module are installed.
bool nginx_rtmp_available();
// Whether nginx is installed (its HTTP server has the dav methods).
bool nginx_available();
