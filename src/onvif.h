#pragma once
// What the web server asks of the ONVIF side: the WS-Security login check of
// SOAP requests and the built-in responder's three entry points.
#include <string>

// True when `username` is html_username (not empty) and `password_digest` is
// Base64(SHA-1(decoded nonce + created + html_password)).
bool onvif_digest_check(const std::string& username, const std::string& nonce, const std::string& created,
                        const std::string& password_digest);

// Append the SOAP answer to `reply` (which already holds the XML declaration
// line) for the envelope `body`; append nothing for an operation not
// answered. `local_addr` may carry the "::ffff:" prefix.
// The built-in responder is not part of this program yet: these answer no
// operation.
void onvif_device_service(std::string& reply, const std::string& body, const std::string& local_addr);
void onvif_media(std::string& reply, const std::string& body, const std::string& local_addr);
void onvif_other(std::string& reply, const std::string& body, const std::string& local_addr);
