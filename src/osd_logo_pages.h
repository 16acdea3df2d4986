#pragma once
// The overlay logo pages: "/list_osd_logo" lists the logo files of the
// configuration directory, "/get_osd_logo" returns one source file and
// "/del_osd_logo" deletes a logo and detaches it from every overlay entry
// that shows it. The web manager's handlers forward here.
#include <cstdint>
#include <string>
#include <vector>

#include "separate_url.h"

// One listed logo.
struct osd_logo_entry {
    std::string base;  // the listing's key
    std::string name;  // the file shown: the PNG, else the JPEG, else the BMP
    std::string png;
    std::string bmp;
    std::string jpg;   // base + ".jpeg" when only that file exists
    int64_t png_size = -1;  // -1: absent (not a regular file)
    int64_t bmp_size = -1;
    int64_t jpg_size = -1;
    bool png_exist = false;
    bool bmp_exist = false;
    bool jpg_exist = false;
};

// Every logo of the configuration directory, by base name in ascending order.
std::vector<osd_logo_entry> list_osd_logos();
// The body of "/list_osd_logo".
std::string osd_logo_list_xml();
// "/get_osd_logo": true with the content type and the file's bytes when
// "name" is a valid logo name of a regular file in the configuration
// directory; false otherwise (the request goes on to the static files).
bool osd_logo_file(const http_args& args, std::string& content_type, std::string& bytes);
// "/del_osd_logo": deletes the logo's files, clears the overlay entries that
// name it (then check_config, save_config and change_osd through the settings
// services) and returns the reply body.
std::string delete_osd_logo(const http_args& args);
