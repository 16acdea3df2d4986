#include "board/font_files.h"
#include "current_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log.h"

namespace {

struct font_file {
    const char* name;    // name the overlay renderer looks for
    const char* source;  // Debian's file
};

// Debian's CJK collection starts with the JP face, unlike the primary
// "cjk.otc" (SC, TC, JP, KR): it goes under the fallback name, for which the
// renderer learns the face order from the family names.
const font_file font_files[] = {
    {"latin.otf", "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"},
    {"NotoSansCJK-VF.otf.ttc", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"},
    {"arabic.otf", "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf"},
    {"hebrew.otf", "/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf"},
    {"devanagari.otf", "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf"},
    {"bengali.otf", "/usr/share/fonts/truetype/noto/NotoSansBengali-Regular.ttf"},
    {"gurmukhi.otf", "/usr/share/fonts/truetype/noto/NotoSansGurmukhi-Regular.ttf"},
    {"gujarati.otf", "/usr/share/fonts/truetype/noto/NotoSansGujarati-Regular.ttf"},
    {"tamil.otf", "/usr/share/fonts/truetype/noto/NotoSansTamil-Regular.ttf"},
    {"telugu.otf", "/usr/share/fonts/truetype/noto/NotoSansTelugu-Regular.ttf"},
    {"kannada.otf", "/usr/share/fonts/truetype/noto/NotoSansKannada-Regular.ttf"},
    {"malayalam.otf", "/usr/share/fonts/truetype/noto/NotoSansMalayalam-Regular.ttf"},
    {"thai.otf", "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf"},
    {"lao.otf", "/usr/share/fonts/truetype/noto/NotoSansLao-Regular.ttf"},
    {"myanmar.otf", "/usr/share/fonts/truetype/noto/NotoSansMyanmar-Regular.ttf"},
    {"khmer.otf", "/usr/share/fonts/truetype/noto/NotoSansKhmer-Regular.ttf"},
};

} // namespace

int sim_lay_font_files(const std::string& fonts_dir) {
    std::string dir = fonts_dir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    if (make_dirs(dir) != 0) {
        LOGE("fonts: cannot create %s", dir.c_str());
        return -1;
    }
    int present = 0;
    for (const font_file& f : font_files) {
        const std::string target = dir + f.name;
        if (access(target.c_str(), R_OK) == 0) {
            ++present;
            continue;
        }
        if (access(f.source, R_OK) != 0) {
            LOGW("fonts: %s missing (install fonts-noto-core and fonts-noto-cjk)", f.source);
            continue;
        }
        unlink(target.c_str());  // a dangling link left from an earlier run
        if (symlink(f.source, target.c_str()) == 0)
            ++present;
        else
            LOGE("fonts: cannot link %s", target.c_str());
    }
    return present;
}
