#pragma once
// The ONVIF library's request parser: a small, bounded XML reader that keeps
// elements by their local names (prefixes and namespaces are dropped, as the
// library matches operations by name). No I/O.
//
// Refused: texts over 64 KiB, any DTD or entity declaration ("<!DOCTYPE",
// "<!ENTITY", any other "<!" than comments and CDATA), entity references other
// than the five predefined ones and character references, nesting deeper than
// 32 elements, more than 2048 elements, unbalanced or malformed markup.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct soap_node {
    std::string name; // local name
    std::vector<std::pair<std::string, std::string>> attributes; // local name, decoded value
    std::string text; // character data directly inside, decoded
    std::vector<soap_node> children;

    // First child with this local name, or null.
    const soap_node* child(const char* local) const;
    // First element with this local name at any depth below (depth first), or null.
    const soap_node* find(const char* local) const;
    // An attribute's value; empty when missing.
    std::string attribute(const char* local) const;
    // A child's text, blanks around it removed; empty when missing.
    std::string child_text(const char* local) const;
};

constexpr size_t k_soap_max_bytes = 64 * 1024;
constexpr int k_soap_max_depth = 32;
constexpr size_t k_soap_max_elements = 2048;

// Parses a whole document into `root` (its one top element). False with the
// reason in `why` when refused.
bool soap_parse(const std::string& text, soap_node& root, std::string* why = nullptr);

// What the library needs of a request envelope.
struct soap_request {
    std::string operation; // local name of the Body's first element
    const soap_node* body_element = nullptr;
    bool has_token = false; // a UsernameToken with nonce and creation time
    std::string username, password, nonce, created;
};
// From a parsed envelope: false when it is no SOAP Envelope with a Body
// element. `root` must outlive `out`.
bool soap_read_request(const soap_node& root, soap_request& out);

