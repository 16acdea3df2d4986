/*
 * Turns a wide-character text into a list of positioned glyph bitmaps for the overlays.
 * osd_shape_text gives each character a script class, splits the text into runs of one class and
 * sends each run down one of two paths: Latin and CJK are drawn character by character with
 * FreeType, other scripts are shaped by HarfBuzz first and then rendered by FreeType. Both paths
 * append through osd_append_glyph. Fonts are opened on need and kept in one shared osd_font_cache,
 * which osd_shape_text uses under font_lock; the run functions take no lock themselves.
 */
#include "osd_font.h"

#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <mutex>

#include "config.h"
#include "current_dir.h"
#include "log.h"

// shape_run passes the wchar_t text to HarfBuzz through a pointer cast, which needs 32-bit units.
static_assert(sizeof(wchar_t) == sizeof(uint32_t), "HarfBuzz takes the text as UTF-32");

namespace {

// Serialises every FreeType and HarfBuzz call of the process: overlay texts
// are rendered from the main thread and from the ONVIF library's thread.
std::mutex font_lock;

// Characters past this count are dropped without an error, which bounds the work done under the
// lock.
constexpr size_t max_shaped_chars = 1024;

// One script's font and shaping settings: file is the preferred name and the cache key, fallback
// is the name osd_font_path tries when the first is not readable.
struct script_info {
    const char* file;
    const char* fallback;
    hb_script_t script;
    bool rtl;
};

// Indexed by class; row 0 (neutral) has no font.
const script_info scripts[osd_script_last + 1] = {
    {nullptr, nullptr, HB_SCRIPT_INVALID, false},
    {"latin.otf", "NotoSans-VF.ttf", HB_SCRIPT_LATIN, false},
    {"cjk.otc", "NotoSansCJK-VF.otf.ttc", HB_SCRIPT_HAN, false},
    {"arabic.otf", "NotoSansArabic-VF.ttf", HB_SCRIPT_ARABIC, true},
    {"hebrew.otf", "NotoSansHebrew-VF.ttf", HB_SCRIPT_HEBREW, true},
    {"devanagari.otf", "NotoSansDevanagari-VF.ttf", HB_SCRIPT_DEVANAGARI, false},
    {"bengali.otf", "NotoSansBengali-VF.ttf", HB_SCRIPT_BENGALI, false},
    {"gurmukhi.otf", "NotoSansGurmukhi-VF.ttf", HB_SCRIPT_GURMUKHI, false},
    {"gujarati.otf", "NotoSansGujarati-VF.ttf", HB_SCRIPT_GUJARATI, false},
    {"tamil.otf", "NotoSansTamil-VF.ttf", HB_SCRIPT_TAMIL, false},
    {"telugu.otf", "NotoSansTelugu-VF.ttf", HB_SCRIPT_TELUGU, false},
    {"kannada.otf", "NotoSansKannada-VF.ttf", HB_SCRIPT_KANNADA, false},
    {"malayalam.otf", "NotoSansMalayalam-VF.ttf", HB_SCRIPT_MALAYALAM, false},
    {"thai.otf", "NotoSansThai-VF.ttf", HB_SCRIPT_THAI, false},
    {"lao.otf", "NotoSansLao-VF.ttf", HB_SCRIPT_LAO, false},
    {"myanmar.otf", "NotoSansMyanmar-VF.ttf", HB_SCRIPT_MYANMAR, false},
    {"khmer.otf", "NotoSansKhmer-VF.ttf", HB_SCRIPT_KHMER, false},
};

// An inclusive range of code points and the row of scripts it belongs to.
struct char_range {
    uint32_t first, last;
    int script_class;
};

// Searched in order by osd_script_class_of, and the first hit wins. The last column indexes
// scripts, so the two tables must change together. Code points outside these ranges, apart from
// ASCII letters and digits, are neutral.
const char_range class_ranges[] = {
    {0x0080, 0x02AF, 1},  {0x0300, 0x052F, 1},  {0x1100, 0x11FF, 2},  {0x2E80, 0x2FDF, 2},
    {0x3000, 0x318F, 2},  {0x31A0, 0x31EF, 2},  {0x3200, 0x4DBF, 2},  {0x4E00, 0x9FFF, 2},
    {0xA960, 0xA97F, 2},  {0xAC00, 0xD7AF, 2},  {0xF900, 0xFAFF, 2},  {0xFE30, 0xFE4F, 2},
    {0xFF00, 0xFFEF, 2},  {0x0600, 0x06FF, 3},  {0x0750, 0x077F, 3},  {0x08A0, 0x08FF, 3},
    {0xFB50, 0xFDFF, 3},  {0xFE70, 0xFEFF, 3},  {0x0590, 0x05FF, 4},  {0xFB1D, 0xFB4F, 4},
    {0x0900, 0x097F, 5},  {0x0980, 0x09FF, 6},  {0x0A00, 0x0A7F, 7},  {0x0A80, 0x0AFF, 8},
    {0x0B80, 0x0BFF, 9},  {0x0C00, 0x0C7F, 10}, {0x0C80, 0x0CFF, 11}, {0x0D00, 0x0D7F, 12},
    {0x0E00, 0x0E7F, 13}, {0x0E80, 0x0EFF, 14}, {0x1000, 0x109F, 15}, {0x1780, 0x17FF, 16},
    {0x19E0, 0x19FF, 16},
};

bool ends_with(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Makes character lookups on the face take Unicode code points, as osd_shape_run_by_char does with
// the raw text.
void select_unicode(FT_Face face) { FT_Select_Charmap(face, FT_ENCODING_UNICODE); }

// The face of font file `file`, opened on first need; a failure is kept.
FT_Face cached_face(osd_font_cache& cache, const char* file) {
    auto it = cache.faces.find(file);
    if (it != cache.faces.end()) return it->second;
    const std::string path = osd_font_path(file);
    FT_Face face = nullptr;
    if (FT_New_Face(cache.library, path.c_str(), 0, &face) == 0) {
        select_unicode(face);
    } else {
        LOGE("osd_font: load %s failed", path.c_str());
        face = nullptr;
    }
    // A null face is stored as well, so a missing font is logged once and not looked for again on
    // each text.
    cache.faces[file] = face;
    return face;
}

// The HarfBuzz twin of cached_face, opened from the same path so that glyph numbers from shaping
// fit the FreeType face. Failures are cached as null here too.
hb_font_t* cached_hb_font(osd_font_cache& cache, const char* file) {
    auto it = cache.hb_fonts.find(file);
    if (it != cache.hb_fonts.end()) return it->second;
    const std::string path = osd_font_path(file);
    hb_font_t* font = nullptr;
    hb_blob_t* blob = hb_blob_create_from_file(path.c_str());
    if (!blob || hb_blob_get_length(blob) == 0) {
        LOGE("osd_font: hb blob %s failed", path.c_str());
    } else {
        hb_face_t* face = hb_face_create(blob, 0);
        font = hb_font_create(face);
        // The font holds its own reference to the face, and the face to the blob, so dropping the
        // local references here and below frees nothing still in use.
        hb_face_destroy(face);
    }
    if (blob) hb_blob_destroy(blob);
    cache.hb_fonts[file] = font;
    return font;
}

// Debian's collection (the fallback file) orders its faces differently from
// the primary file: learn each variant's index from the family names.
void scan_cjk_collection(osd_font_cache& cache, const std::string& path) {
    FT_Face probe = nullptr;
    long n = 0;
    // Face index -1 opens no real face; it only reports how many the file contains. If this fails,
    // n stays 0 and every variant ends up at index 0.
    if (FT_New_Face(cache.library, path.c_str(), -1, &probe) == 0) {
        n = probe->num_faces;
        FT_Done_Face(probe);
    }
    int found[4] = {-1, -1, -1, -1};
    // The order must match the variant numbers SC, TC, JP, KR, since v indexes marks, found and
    // the cache's map alike.
    static const char* const marks[4] = {" SC", " TC", " JP", " KR"};
    for (long i = 0; i < n && i < 8; ++i) {
        FT_Face face = nullptr;
        if (FT_New_Face(cache.library, path.c_str(), i, &face) != 0) continue;
        const char* family = face->family_name ? face->family_name : "";
        for (int v = 0; v < 4; ++v) {
            if (strstr(family, marks[v])) {
                // The first face of a variant wins. With families ordered JP, KR, SC, TC the map
                // becomes SC=2, TC=3, JP=0, KR=1.
                if (found[v] < 0) found[v] = static_cast<int>(i);
                break;
            }
        }
        FT_Done_Face(face);
    }
    // Variants that were not found use the Simplified Chinese face, or face 0 when that is missing
    // too.
    int d = found[osd_cjk_sc] >= 0 ? found[osd_cjk_sc] : 0;
    for (int v = 0; v < 4; ++v) cache.cjk_face_index[v] = found[v] >= 0 ? found[v] : d;
    LOGI("osd_font: cjk face map SC=%d TC=%d JP=%d KR=%d (%s)", cache.cjk_face_index[0], cache.cjk_face_index[1],
         cache.cjk_face_index[2], cache.cjk_face_index[3], path.c_str());
}

// The CJK face of variant v, loaded on need; a failed load is retried next time.
FT_Face cjk_face(osd_font_cache& cache, int v) {
    if (cache.cjk_faces[v]) return cache.cjk_faces[v];
    const std::string path = osd_font_path("cjk.otc");
    if (!cache.cjk_face_index_scanned) {
        // Set before the scan so that it is tried once only. With the primary file the indexes
        // already in the cache are kept.
        cache.cjk_face_index_scanned = true;
        if (!ends_with(path, "cjk.otc")) scan_cjk_collection(cache, path);
    }
    FT_Face face = nullptr;
    if (FT_New_Face(cache.library, path.c_str(), cache.cjk_face_index[v], &face) == 0) {
        select_unicode(face);
        cache.cjk_faces[v] = face;
    } else {
        LOGE("osd_font: load %s face %d failed", path.c_str(), cache.cjk_face_index[v]);
    }
    return cache.cjk_faces[v];
}

// Shapes one run of a script whose letters join, reorder or combine, where drawing character by
// character would give wrong forms. If either library could not open the font, the whole run goes
// to osd_shape_run_by_char with the Latin class.
void shape_run(int font_size, int script_class, const wchar_t* text, size_t start, size_t count,
               std::vector<osd_glyph>& glyphs) {
    osd_font_cache& cache = osd_font_cache::get();
    const script_info& info = scripts[script_class];
    FT_Face face = cached_face(cache, info.file);
    hb_font_t* font = cached_hb_font(cache, info.file);
    if (!face || !font) {
        osd_shape_run_by_char(font_size, osd_script_latin, text, start, count, glyphs);
        return;
    }
    int ppem = osd_font_set_size(face, font_size);
    // HarfBuzz gets the pixel size FreeType really chose, in 1/64 pixel units. Its advances then
    // match the rendered bitmaps, and the shifts by 6 below turn them into whole pixels.
    hb_font_set_scale(font, ppem * 64, ppem * 64);
    hb_font_set_ppem(font, ppem, ppem);

    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_set_direction(buffer, info.rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_set_script(buffer, info.script);
    // Only the run itself is passed, so letters do not join across a run border.
    hb_buffer_add_utf32(buffer, reinterpret_cast<const uint32_t*>(text + start), static_cast<int>(count), 0,
                        static_cast<int>(count));
    hb_shape(font, buffer, nullptr, 0);
    unsigned int n = hb_buffer_get_length(buffer);
    hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, nullptr);
    hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, nullptr);
    for (unsigned int i = 0; i < n; ++i) {
        // After hb_shape the codepoint field holds a glyph index, not a character, hence
        // FT_Load_Glyph. Right-to-left runs come back in visual order, so appending from left to
        // right is correct for them as well.
        if (FT_Load_Glyph(face, infos[i].codepoint, FT_LOAD_DEFAULT) != 0) continue;
        if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) continue;
        osd_append_glyph(glyphs, face->glyph, positions[i].x_advance >> 6, positions[i].x_offset >> 6,
                         positions[i].y_offset >> 6);
    }
    hb_buffer_destroy(buffer);
}

} // namespace

// A failed start leaves library null, which osd_shape_text checks before it touches any font.
osd_font_cache::osd_font_cache() {
    if (FT_Init_FreeType(&library) != 0) {
        LOGE("osd_font: FT_Init_FreeType failed");
        library = nullptr;
    }
}

// Built on first use; the language makes that first construction thread-safe, but use of the
// contents still needs font_lock.
osd_font_cache& osd_font_cache::get() {
    static osd_font_cache cache;
    return cache;
}

// ASCII letters and digits are Latin, while ASCII spaces and punctuation are neutral and take
// their class from their neighbours in osd_shape_text.
int osd_script_class_of(wchar_t wc) {
    uint32_t c = static_cast<uint32_t>(wc);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return osd_script_latin;
    for (const auto& r : class_ranges)
        if (c >= r.first && c <= r.last) return r.script_class;
    return osd_script_neutral;
}

const char* osd_font_file_of_class(int script_class) {
    if (script_class < 1 || script_class > osd_script_last) return nullptr;
    return scripts[script_class].file;
}

// Han characters share code points across languages but differ in shape, so the language picks the
// face. Any other language gets Simplified Chinese.
int osd_cjk_variant_for_language(const std::string& language) {
    if (language == "chinese_traditional") return osd_cjk_tc;
    if (language == "japanese") return osd_cjk_jp;
    if (language == "korean") return osd_cjk_kr;
    return osd_cjk_sc;
}

std::string osd_font_path(const char* file) {
    const std::string dir = runtime_dir() + "fonts/";
    const std::string path = dir + file;
    if (access(path.c_str(), R_OK) == 0) return path;
    for (int k = 1; k <= osd_script_last; ++k) {
        if (strcmp(scripts[k].file, file) != 0) continue;
        const std::string fallback = dir + scripts[k].fallback;
        if (access(fallback.c_str(), R_OK) == 0) return fallback;
        break;
    }
    // With neither file readable the preferred path is returned, so the caller's open fails and
    // its log line names that file.
    return path;
}

// The size is in points at 96 dpi: 24 points become 24 * 96 / 72 = 32 pixels. The result is the
// pixel size the face reports, or font_size itself when it reports none.
int osd_font_set_size(FT_Face face, int font_size) {
    FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(font_size) * 64, 96, 96);
    int ppem = face->size ? face->size->metrics.x_ppem : 0;
    return ppem ? ppem : font_size;
}

// Copies the slot's bitmap, because FreeType reuses the slot for the next glyph loaded from that
// face. The stored copy has one byte per pixel and no row padding.
void osd_append_glyph(std::vector<osd_glyph>& glyphs, FT_GlyphSlot slot, int advance, int x_offset,
                      int y_offset) {
    const FT_Bitmap& bm = slot->bitmap;
    osd_glyph g;
    g.width = static_cast<int32_t>(bm.width);
    g.rows = static_cast<int32_t>(bm.rows);
    g.left = x_offset + slot->bitmap_left;
    g.top = y_offset + slot->bitmap_top;
    g.advance = advance;
    const size_t w = bm.width, rows = bm.rows;
    const size_t pitch = static_cast<size_t>(bm.pitch < 0 ? -bm.pitch : bm.pitch);
    // On allocation failure the glyph keeps its metrics but draws nothing.
    if (w && rows && bm.buffer && g.bitmap.resize(rows * w)) {
        for (size_t r = 0; r < rows; ++r) {
            // With a negative pitch the rows are taken in reverse, so the copy always runs from
            // top to bottom.
            const unsigned char* src = bm.buffer + (bm.pitch >= 0 ? r : rows - 1 - r) * pitch;
            unsigned char* dst = g.bitmap.data() + r * w;
            if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
                // Mono bitmaps pack eight pixels to a byte, highest bit first: pixel 10 is in byte
                // 1 under mask 0x20. They expand to 0 or 255 to match the grey ones.
                for (size_t k = 0; k < w; ++k) dst[k] = (src[k >> 3] & (0x80 >> (k & 7))) ? 255 : 0;
            } else {
                memcpy(dst, src, w);
            }
        }
    }
    glyphs.push_back(std::move(g));
}

// Picks a font for each character separately, so one run may mix faces. Classes other than CJK,
// including runs handed over by shape_run, try Latin and then Simplified Chinese.
void osd_shape_run_by_char(int font_size, int script_class, const wchar_t* text, size_t start, size_t count,
                           std::vector<osd_glyph>& glyphs) {
    osd_font_cache& cache = osd_font_cache::get();
    const int preferred = script_class == osd_script_cjk ? osd_cjk_variant_for_language(g_sys.language.get()) : 0;
    for (size_t i = start; i < start + count; ++i) {
        const wchar_t c = text[i];
        FT_Face candidates[6] = {};
        int n = 0;
        if (script_class == osd_script_cjk) {
            candidates[n++] = cjk_face(cache, preferred);
            // The preferred variant comes up again here, but cjk_face returns it from the cache.
            // One preferred, four variants and Latin fill the six slots exactly.
            for (int v = 0; v < 4; ++v) candidates[n++] = cjk_face(cache, v);
            candidates[n++] = cached_face(cache, "latin.otf");
        } else {
            candidates[n++] = cached_face(cache, "latin.otf");
            candidates[n++] = cjk_face(cache, osd_cjk_sc);
        }
        FT_Face first = nullptr, chosen = nullptr;
        for (int k = 0; k < n && !chosen; ++k) {
            if (!candidates[k]) continue;
            if (!first) first = candidates[k];
            // Glyph index 0 means the face has no such character, so the search goes on.
            if (FT_Get_Char_Index(candidates[k], static_cast<FT_ULong>(c)) != 0) chosen = candidates[k];
        }
        if (!chosen) chosen = first;  // draws that face's missing-glyph shape
        if (!chosen) continue;
        // Set for each character, because the faces are shared between texts of different sizes.
        osd_font_set_size(chosen, font_size);
        if (FT_Load_Char(chosen, static_cast<FT_ULong>(c), FT_LOAD_DEFAULT) != 0) continue;
        if (FT_Render_Glyph(chosen->glyph, FT_RENDER_MODE_NORMAL) != 0) continue;
        osd_append_glyph(glyphs, chosen->glyph, static_cast<int>(chosen->glyph->advance.x >> 6), 0, 0);
    }
}

// Returns 0 for empty text, with the list cleared, and -1 when FreeType did not start. Glyphs that
// fail to load or render are skipped and the result is still 0.
int osd_shape_text(int font_size, const wchar_t* text, std::vector<osd_glyph>& glyphs) {
    glyphs.clear();
    if (!text || text[0] == 0) return 0;
    std::lock_guard<std::mutex> g(font_lock);
    osd_font_cache& cache = osd_font_cache::get();
    if (!cache.library) return -1;

    const size_t n = wcsnlen(text, max_shaped_chars);
    std::vector<int> cls(n);
    for (size_t i = 0; i < n; ++i) cls[i] = osd_script_class_of(text[i]);
    // Neutrals join the script before them, else the one after, else Latin.
    int last = osd_script_neutral;
    // Forward pass: leading neutrals stay neutral here, as no script precedes them.
    for (size_t i = 0; i < n; ++i) {
        if (cls[i] != osd_script_neutral)
            last = cls[i];
        else
            cls[i] = last;
    }
    int next = osd_script_latin;
    // Backward pass for those leading neutrals. For "- " before a Hebrew word both characters
    // become Hebrew; a text of punctuation alone becomes Latin. No neutral is left afterwards, so
    // row 0 of scripts, which has no font, is not reached.
    for (size_t i = n; i-- > 0;) {
        if (cls[i] == osd_script_neutral)
            cls[i] = next;
        else
            next = cls[i];
    }
    // Runs are laid out in text order, also where directions meet.
    for (size_t start = 0; start < n;) {
        // A run is the longest stretch of one class: a Hebrew word, a space and "5" give two runs,
        // the space going with the Hebrew.
        size_t end = start + 1;
        while (end < n && cls[end] == cls[start]) ++end;
        // Relies on Latin and CJK having the lowest class numbers; every class above them goes
        // through HarfBuzz.
        if (cls[start] <= osd_script_cjk)
            osd_shape_run_by_char(font_size, cls[start], text, start, end - start, glyphs);
        else
            shape_run(font_size, cls[start], text, start, end - start, glyphs);
        start = end;
    }
    return 0;
}
