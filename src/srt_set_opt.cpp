/*
 * Copies the options parsed from an SRT URL onto a socket, trying each one even after others have
 * failed. srt_set_opt decides what to set and calls the typed setters, which pass the value to the
 * library and record a failure with its error text. The count kept by the setter object then
 * decides the result. Neither the log lines nor the recorded texts contain the stream id or the
 * pass phrase.
 */
#include "srt_set_opt.h"

#include <cinttypes>

#include "log.h"

// After log.h: the library's header defines syslog's LOG_* level macros.
#include <srt/srt.h>

namespace {

// Call it right after the failing call, since a later SRT call on the same thread may replace the
// text.
std::string last_error() {
    const char* e = srt_getlasterror_str();
    return e ? e : "";
}

} // namespace

// The test uses the count before it is raised, so three failures leave a count of 3 and the text
// of the first.
void SrtOptionSetter::record(const std::string& error) {
    if (error_count_++ == 0) first_error_ = error;
}

bool SrtOptionSetter::set_int_option(int socket, int option, int value) {
    if (srt_setsockflag(socket, static_cast<SRT_SOCKOPT>(option), &value, sizeof(value)) == 0) return true;
    record("Failed to set int option " + std::to_string(option) + " with value " + std::to_string(value) + ": " +
           last_error());
    return false;
}

// SRTO_MAXBW is a 64-bit option, so the size handed over must be that of an int64_t;
// set_int_option would pass only four bytes.
bool SrtOptionSetter::set_int64_option(int socket, int option, int64_t value) {
    if (srt_setsockflag(socket, static_cast<SRT_SOCKOPT>(option), &value, sizeof(value)) == 0) return true;
    record("Failed to set int option " + std::to_string(option) + " with value " + std::to_string(value) + ": " +
           last_error());
    return false;
}

// Passed as data and length, without a terminating zero. The record names only the option number.
bool SrtOptionSetter::set_string_option(int socket, int option, const std::string& value) {
    if (srt_setsockflag(socket, static_cast<SRT_SOCKOPT>(option), value.data(), static_cast<int>(value.size())) == 0)
        return true;
    record("Failed to set string option " + std::to_string(option) + ": " + last_error());
    return false;
}

int srt_set_opt(int socket, const srt_options& options, SrtOptionSetter* setter) {
    if (socket == SRT_INVALID_SOCK) {
        LOGE("Error: Invalid SRT socket");
        return -1;
    }
    // Used when the caller wants no bookkeeping. A setter passed in should be fresh: its count is
    // not reset here, so earlier failures would make this call return -1.
    SrtOptionSetter own;
    SrtOptionSetter& s = setter ? *setter : own;

    // A stream id is often a publishing key: its value is never logged.
    if (!options.streamid.empty() && !s.set_string_option(socket, SRTO_STREAMID, options.streamid))
        LOGW("Warning: Failed to set SRTO_STREAMID");

    if (!options.passphrase.empty()) {
        const size_t n = options.passphrase.size();
        // The length is checked before the library is asked, so the log can name the reason: 9 and
        // 80 characters are refused here, 10 and 79 are passed on.
        if (n < 10) {
            LOGW("Warning: passphrase too short (%zu chars), minimum is 10 characters", n);
            s.record("Passphrase must be at least 10 characters");
        } else if (n > 79) {
            LOGW("Warning: passphrase too long (%zu chars), maximum is 79 characters", n);
            s.record("Passphrase must be at most 79 characters");
        } else if (!s.set_string_option(socket, SRTO_PASSPHRASE, options.passphrase)) {
            LOGW("Warning: Failed to set SRTO_PASSPHRASE");
        } else {
            // Reached only once the pass phrase has been accepted, so a key length in a URL
            // without one has no effect. Unset means 16 bytes, which is AES-128.
            const int keylen = options.pbkeylen == -1 ? 16 : options.pbkeylen;
            if (!s.set_int_option(socket, SRTO_PBKEYLEN, keylen))
                LOGW("Warning: Failed to set SRTO_PBKEYLEN: %d", keylen);
        }
    }

    // In all these tests -1 stands for "unset" and skips the library call, while 0 is a real value
    // and is passed on.
    if (options.latency != -1 && !s.set_int_option(socket, SRTO_LATENCY, options.latency))
        LOGW("Warning: Failed to set SRTO_LATENCY: %d", options.latency);
    // A URL that says maxbw=-1 cannot be told from one without it: both leave the socket's own
    // setting.
    if (options.maxbw != -1 && !s.set_int64_option(socket, SRTO_MAXBW, options.maxbw))
        LOGW("Warning: Failed to set SRTO_MAXBW: %" PRId64, options.maxbw);
    if (options.rcvbuf != -1 && !s.set_int_option(socket, SRTO_RCVBUF, options.rcvbuf))
        LOGW("Warning: Failed to set SRTO_RCVBUF: %d", options.rcvbuf);
    if (options.sndbuf != -1 && !s.set_int_option(socket, SRTO_SNDBUF, options.sndbuf))
        LOGW("Warning: Failed to set SRTO_SNDBUF: %d", options.sndbuf);
    if (options.ipttl != -1 && !s.set_int_option(socket, SRTO_IPTTL, options.ipttl))
        LOGW("Warning: Failed to set SRTO_IPTTL: %d", options.ipttl);
    if (options.conntimeo != -1 && !s.set_int_option(socket, SRTO_CONNTIMEO, options.conntimeo))
        LOGW("Warning: Failed to set SRTO_CONNTIMEO: %d", options.conntimeo);

    // Options that were accepted stay on the socket; nothing is rolled back when another one
    // fails.
    if (s.error_count() > 0) {
        LOGE("Error: Failed to apply some SRT options. Error count: %d", s.error_count());
        LOGE("First error: %s", s.first_error().c_str());
        return -1;
    }
    return 0;
}
