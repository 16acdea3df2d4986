#pragma once
// The settings pages' XML: device settings ("/get_sys", "/get_adv") and
// group, stream and overlay settings ("/get_input", "/get_output",
// "/get_osd"). Secrets are never shown: a set secret shows as SECRET_MASK,
// an unset one as an empty element, and the secrets inside a URL are masked;
// a write page passes what it receives through unmask_setting.
#include <sstream>
#include <string>

void sys2xml(std::stringstream& out);
void adv2xml(std::stringstream& out);
void input2xml(std::stringstream& out, int group);
// May create and save the stream's missing signalling identity.
void output2xml(std::stringstream& out, int group, int stream);
void osd2xml(std::stringstream& out, int group, int stream, int osd);

// True for element/argument names whose value is a secret.
bool is_secret_setting(const std::string& name);
// The URL as a page shows it: its secrets masked by SECRET_MASK
// (mask_url, url_view::page).
std::string mask_url_secrets(const std::string& url);
// The form a settings page shows for `value` of setting `name`.
std::string shown_setting(const std::string& name, const std::string& value);
// What a write page stores: the stored value when `submitted` is exactly the
// masked form the page showed for it, else `submitted`.
std::string unmask_setting(const std::string& name, const std::string& submitted, const std::string& stored);
