#pragma once
// Checks that every configured or requested value passes before it goes into
// a shell command line or a system setting. A text that passes is_valid_host
// holds no shell metacharacter and no white space. Quoting of shell words is
// shell_quote (shell.h).
#include <string>

#include "shell.h"

class HostValidator {
public:
    // ; < > | & ` $ ( ) { } [ ] " ' \ * ? ~ ^ !
    static const std::string DANGEROUS_CHARS;
    static const std::string DOMAIN_PATTERN;

    // Four decimal numbers 0..255 without leading zeros.
    bool isValidIPv4(const std::string& text) const;
    // The hexadecimal form: 8 groups, or at most 7 around one "::".
    bool isValidIPv6Hex(const std::string& text) const;
    // Also with a dotted IPv4 tail ("::ffff:1.2.3.4").
    bool isValidIPv6(const std::string& text) const;
    // Labels of 1..63 letters, digits, hyphens (no hyphen at either end).
    bool isValidDomain(const std::string& text) const;
};

bool is_valid_ipv4(const std::string& text);
bool is_valid_ipv6(const std::string& text);
// A run of 1..32 one-bits from the top.
bool is_valid_netmask(const std::string& text);
bool is_valid_port(int port);
// Six colon-separated pairs of hex digits.
bool is_valid_mac_address(const std::string& text);
// A dotted IPv4 address outside the private, loopback, link-local, shared,
// multicast and broadcast ranges.
bool is_public_ip(const std::string& text);
// A text from outside (web pages, ONVIF, discovery) that may be stored as a
// setting: no CR, LF or other control character, so it can never add a line
// to box.ini or a generated file. UTF-8 passes.
bool is_valid_setting_text(const std::string& text);
// An IPv4 address, an IPv6 address or a DNS name of 1..253 characters with
// no character of HostValidator::DANGEROUS_CHARS.
bool is_valid_host(const std::string& text);
