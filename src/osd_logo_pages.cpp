/*
 * Serves the overlay logo pages from the files of the configuration directory. The image formats
 * of one logo share a base name, so the listing scans the directory, folds the names into one
 * entry per base and then measures each entry's files. Fetching and deleting both check the
 * requested name with is_osd_logo_filename before they build a path from it. Deletion removes the
 * files first, then clears the matching overlay entries in g_group, and saves the configuration
 * when at least one entry was cleared.
 */
#include "osd_logo_pages.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>

#include "bmp_read.h"
#include "config.h"
#include "current_dir.h"
#include "http_service.h"
#include "log.h"
#include "settings_services.h"
#include "shell.h"
#include "xml_writer.h"

namespace {

bool ends_with(const std::string& s, const char* suffix) {
    const std::string tail(suffix);
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Fills sizes, presence and the shown name of an entry whose base is set.
void measure_entry(osd_logo_entry& e) {
    const std::string dir = config_dir();
    e.png = e.base + ".png";
    e.bmp = e.base + ".bmp";
    e.jpg = e.base + ".jpg";
    e.png_size = regular_file_size(dir + e.png);
    e.bmp_size = regular_file_size(dir + e.bmp);
    e.jpg_size = regular_file_size(dir + e.jpg);
    // A .jpeg file is looked up only when there is no .jpg, so with both present the .jpg is the
    // one listed.
    if (e.jpg_size == -1) {
        const int64_t jpeg = regular_file_size(dir + e.base + ".jpeg");
        if (jpeg != -1) {
            e.jpg = e.base + ".jpeg";
            e.jpg_size = jpeg;
        }
    }
    // Absence is -1 and not 0, so an empty file still counts as present.
    e.png_exist = e.png_size != -1;
    e.bmp_exist = e.bmp_size != -1;
    e.jpg_exist = e.jpg_size != -1;
    // The BMP name is also what remains when none of the files is a regular file.
    e.name = e.png_exist ? e.png : e.jpg_exist ? e.jpg : e.bmp;
}

// Clears the logo from every overlay entry that shows it; how many changed.
int detach_logo(const std::string& name) {
    int changed = 0;
    for (auto& group : g_group) {
        for (auto& stream : group.stream) {
            for (osd_par& osd : stream.osd) {
                // Every stream of every group is visited, because several overlay entries may show
                // the same logo.
                if (!osd_logo_same_asset(osd.bmp.get(), name)) continue;
                osd.bmp = "";
                if (osd.type == 1) osd.enable = 0;  // a logo entry without its logo shows nothing
                ++changed;
            }
        }
    }
    return changed;
}

} // namespace

std::vector<osd_logo_entry> list_osd_logos() {
    std::map<std::string, osd_logo_entry> by_base;
    if (DIR* d = opendir(config_dir().c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (!is_osd_logo_filename(name)) continue;
            const std::string base = osd_logo_base_name(name);
            // Files such as a.png and a.bmp land on the same key and become one entry; the map's
            // order is also the order of the list.
            by_base[base].base = base;
        }
        closedir(d);
    }
    std::vector<osd_logo_entry> out;
    out.reserve(by_base.size());
    for (auto& kv : by_base) {
        measure_entry(kv.second);
        out.push_back(kv.second);
    }
    return out;
}

std::string osd_logo_list_xml() {
    std::ostringstream s;
    s << "<osd_logos>\r\n";
    for (const osd_logo_entry& e : list_osd_logos()) {
        s << "<logo>\r\n";
        xml_value(s, "name", e.name);
        xml_value(s, "url", "/get_osd_logo?name=" + e.name);
        xml_value(s, "type", e.png_exist ? "png" : e.jpg_exist ? "jpg" : "bmp");
        xml_value(s, "png", e.png);
        xml_value(s, "bmp", e.bmp);
        xml_value(s, "jpg", e.jpg);
        xml_value(s, "size", e.png_exist ? e.png_size : e.jpg_exist ? e.jpg_size : e.bmp_size);
        xml_value(s, "png_size", e.png_size);
        xml_value(s, "bmp_size", e.bmp_size);
        xml_value(s, "jpg_size", e.jpg_size);
        xml_value(s, "png_exist", e.png_exist);
        xml_value(s, "bmp_exist", e.bmp_exist);
        xml_value(s, "jpg_exist", e.jpg_exist);
        s << "</logo>\r\n";
    }
    s << "</osd_logos>\r\n";
    return s.str();
}

bool osd_logo_file(const http_args& args, std::string& content_type, std::string& bytes) {
    std::string name;
    if (!get_arg(args, "name", name) || !is_osd_logo_filename(name)) return false;
    const std::string path = config_dir() + name;
    // A missing file or a directory of that name ends here, before anything is read and before the
    // output arguments are touched.
    if (regular_file_size(path) < 0) return false;
    bytes = file2string(path);
    content_type = ends_with(name, ".png") ? "image/png" : is_osd_logo_jpg_filename(name) ? "image/jpeg" : "image/bmp";
    return true;
}

std::string delete_osd_logo(const http_args& args) {
    std::string name;
    const bool valid = get_arg(args, "name", name) && is_osd_logo_filename(name);
    bool removed = false, failed = false;
    int cleared = 0;
    if (valid) {
        const std::string base = config_dir() + osd_logo_base_name(name);
        // Asking for one file removes the whole logo: a.png also takes a.bmp, a.jpg, a.jpeg and
        // a.osd with it. A file that does not exist is no error; another unlink failure is
        // remembered while the loop goes on.
        for (const char* ext : {".png", ".bmp", ".jpg", ".jpeg", ".osd"}) {
            const std::string path = base + ext;
            if (unlink(path.c_str()) == 0) {
                removed = true;
            } else if (errno != ENOENT) {
                log_error_c(__FILE__, "delete %s fail errno=%d", path.c_str(), errno);
                failed = true;
            }
        }
        // Runs even when no file was removed, so entries that still name a logo whose files are
        // already gone get cleared too.
        cleared = detach_logo(name);
        if (cleared > 0) {
            settings_services& services = settings_services_get();
            // The configuration is checked before it is saved, and the overlays are marked as
            // changed last, once the entries are final.
            services.check_config();
            services.save_config();
            services.change_osd();
        }
        if (removed) box_system("sync");
    }
    std::ostringstream s;
    s << "<osd_logo_delete>\r\n";
    // One failed unlink makes the result "failed" even if other files went. With no file left but
    // two entries cleared it is "succeed".
    xml_value(s, "result", valid && !failed && (removed || cleared > 0) ? "succeed" : "failed");
    xml_value(s, "name", name);
    xml_value(s, "removed", removed);
    xml_value(s, "cleared_osd", cleared);
    s << "</osd_logo_delete>\r\n";
    return s.str();
}
