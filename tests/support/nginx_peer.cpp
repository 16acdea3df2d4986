/*
 * Writes an nginx configuration into a test's own directory and runs nginx on it as a child
 * process. The constructor does the whole setup: it creates the directories, picks the ports and
 * writes nginx.conf for one of two roles, an HTTPS upload server or an RTMP server with an
 * optional TLS front. Launching is left to start(), which waits until the configured ports accept
 * connections, and stop() ends the child by dropping its owner. A port member that is still 0
 * means the role has no such listener, and start() relies on that to know what to wait for.
 */
#include "nginx_peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include "box_process.h"

namespace {
// Must keep its trailing slash, because module file names are appended to it directly.
const char* const k_module_dir = "/usr/lib/nginx/modules/";
}

// The program has to be executable, but the module only readable, since nginx loads it as a shared
// library.
bool nginx_rtmp_available() {
    return access("/usr/sbin/nginx", X_OK) == 0 &&
           access((std::string(k_module_dir) + "ngx_rtmp_module.so").c_str(), R_OK) == 0;
}

bool nginx_available() { return access("/usr/sbin/nginx", X_OK) == 0; }

// Only prepares files; no process exists until start(). The ports are chosen here and written into
// nginx.conf, so they stay the same when the peer is stopped and started again.
nginx_peer::nginx_peer(const std::string& dir, const std::string& tls_cert, const std::string& tls_key, nginx_role role,
                       const std::string& dav_login)
    : dir_(dir) {
    // The results are ignored, so directories that already exist are fine. mkdir creates one level
    // only: the parent of `dir` must exist, and `dir` has to come before its tmp subdirectory.
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/tmp").c_str(), 0755);
    // One process in the foreground; everything it writes stays in `dir`.
    std::string conf = "user root;\n"
                       "daemon off;\n"
                       "master_process off;\n"
                       "worker_processes 1;\n"
                       "pid " +
                       dir + "/nginx.pid;\nerror_log " + dir + "/error.log info;\n";
    // One line for each kind of temporary file, for example "client_body_temp_path
    // <dir>/tmp/body;". Without them nginx would use its built-in paths outside `dir`. The
    // directives belong to the http context, so both roles paste this text inside their http
    // block.
    std::string temp_paths;
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        temp_paths += std::string("  ") + kind + "_temp_path " + dir + "/tmp/" +
                      (std::string(kind) == "client_body" ? "body" : kind) + ";\n";
    // This role writes its own complete configuration and returns early. rtmp_port_ therefore
    // stays 0, and start() waits for the TLS port alone.
    if (role == nginx_role::dav) {
        mkdir(dav_root().c_str(), 0755);
        std::string login;
        if (!dav_login.empty()) {
            // Splits at the first colon: "joe:pw" becomes the line "joe:{PLAIN}pw". The {PLAIN}
            // prefix tells nginx that the password is stored unhashed.
            const size_t colon = dav_login.find(':');
            write_text_file(dir + "/htpasswd",
                            dav_login.substr(0, colon) + ":{PLAIN}" + dav_login.substr(colon + 1) + "\n");
            // Without a login this text stays empty, so the server block gets no auth directives
            // and accepts uploads from anyone who can connect.
            login = "    auth_basic dav; auth_basic_user_file " + dir + "/htpasswd;\n";
        }
        // Has to be set before the configuration text is built, because the number goes into the
        // listen line.
        tls_port_ = free_tcp_port();
        // create_full_put_path makes nginx create the missing directories of an uploaded path, so
        // a test need not prepare them under dav_root(). The body limit is raised because nginx's
        // default of 1 MB would reject larger uploads with status 413.
        conf += "events { worker_connections 256; }\n"
                "http {\n"
                "  access_log " +
                dir + "/access.log;\n" + temp_paths +
                "  server {\n"
                "    listen 127.0.0.1:" +
                std::to_string(tls_port_) + " ssl;\n    ssl_certificate " + tls_cert + ";\n    ssl_certificate_key " +
                tls_key + ";\n    root " + dav_root() +
                ";\n"
                "    client_max_body_size 64m;\n" +
                login +
                "    location / { dav_methods PUT; create_full_put_path on; }\n"
                "  }\n"
                "}\n";
        write_text_file(dir + "/nginx.conf", conf);
        return;
    }
    rtmp_port_ = free_tcp_port();
    // nginx accepts load_module only ahead of the events block, so the module lines must be added
    // before that block is.
    conf += "load_module " + std::string(k_module_dir) + "ngx_rtmp_module.so;\n";
    if (!tls_cert.empty()) conf += std::string("load_module ") + k_module_dir + "ngx_stream_module.so;\n";
    // The http block has no server and listens nowhere; it is there to carry the temporary paths.
    // In the live application, wait_key makes a player's video begin at a key frame, and
    // wait_video holds audio back until the first video frame.
    conf += "events { worker_connections 256; }\n"
            "http {\n"
            "  access_log off;\n" +
            temp_paths +
            "}\n"
            "rtmp {\n"
            "  access_log off;\n"
            "  server {\n"
            "    listen 127.0.0.1:" +
            std::to_string(rtmp_port_) +
            ";\n"
            "    chunk_size 4096;\n"
            "    application live { live on; wait_key on; wait_video on; }\n"
            "  }\n"
            "}\n";
    // The TLS front ends TLS on a port of its own and forwards the plain bytes to rtmp_port_, so
    // that port must be chosen first. Without a certificate tls_port_ stays 0 and start() does not
    // wait for it.
    if (!tls_cert.empty()) {
        tls_port_ = free_tcp_port();
        conf += "stream {\n"
                "  server {\n"
                "    listen 127.0.0.1:" +
                std::to_string(tls_port_) + " ssl;\n    ssl_certificate " + tls_cert + ";\n    ssl_certificate_key " +
                tls_key + ";\n    proxy_pass 127.0.0.1:" + std::to_string(rtmp_port_) +
                ";\n"
                "  }\n"
                "}\n";
    }
    write_text_file(dir + "/nginx.conf", conf);
}

nginx_peer::~nginx_peer() { stop(); }

// Stops a running child first, so that the new one can bind the same ports. The wait applies to
// each port in turn, so with two ports the call can take up to twice wait_ms. On false the child
// is not ended here; it remains until stop(), the next start() or the destructor.
bool nginx_peer::start(int wait_ms) {
    stop();
    // -e gives nginx an error log for the time before it has read the configuration, so early
    // start errors also land in the directory.
    process_ = std::make_unique<child_program>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_, "-e", dir_ + "/error.log", "-c", dir_ + "/nginx.conf"},
        dir_ + "/nginx.out");
    if (rtmp_port_ != 0 && !wait_for_tcp_port(rtmp_port_, wait_ms)) return false;
    return tls_port_ == 0 || wait_for_tcp_port(tls_port_, wait_ms);
}

// Destroys the child's owner. With nothing running the pointer is already empty, so repeated calls
// do nothing, and start() and the destructor can call it without checking.
void nginx_peer::stop() { process_.reset(); }

// Joins three files one after another, so the lines are not in time order across them. The access
// log is configured only in the dav role; the RTMP configuration turns access logging off.
std::string nginx_peer::error_log() const {
    return read_text_file(dir_ + "/error.log") + read_text_file(dir_ + "/nginx.out") +
           read_text_file(dir_ + "/access.log");
}
