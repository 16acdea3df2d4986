#pragma once
// Applies parsed SRT URL options to an SRT socket before it binds or
// connects. Option numbers are those of the SRT library's interface (kept as
// plain ints here so that this header does not pull in the library's, which
// brings syslog's level macros with it).
#include <cstdint>
#include <string>

#include "srt_url_parser.h"

// The error bookkeeping of one srt_set_opt call: how many options failed and
// the text of the first failure.
class SrtOptionSetter {
public:
    // Each sets one option; on failure the failure is recorded and false
    // comes back. The recorded text never holds a string option's value.
    bool set_int_option(int socket, int option, int value);
    bool set_int64_option(int socket, int option, int64_t value);
    bool set_string_option(int socket, int option, const std::string& value);
    // Counts one failure; only the first text is kept.
    void record(const std::string& error);

    int error_count() const { return error_count_; }
    const std::string& first_error() const { return first_error_; }

private:
    int error_count_ = 0;
    std::string first_error_;
};

// Sets every option of `options` that is set (text not empty, number not -1)
// and logs each failure; the next option is still tried. A pass phrase of
// fewer than 10 or more than 79 characters is not set (the socket stays
// unencrypted). 0 when every set option was applied, -1 otherwise (callers go
// on with the connection either way). `setter`, when given, receives the
// bookkeeping.
int srt_set_opt(int socket, const srt_options& options, SrtOptionSetter* setter = nullptr);
