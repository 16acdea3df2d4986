/*
 * Turns the text of the control file into checked injection records. The text is cut into lines
 * and each line into fields at single blanks; the first field picks a row of k_forms, which says
 * whether a user follows and how many numbers, with their ranges. A line that fails a check yields
 * a numbered error text in place of a record, and the lines after it are still read.
 */
#include "liteav/trtc_inject.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// Returns at least one field, so the caller may read f[0] unchecked. Two blanks in a row give an
// empty field: "error  5" has three fields and is refused.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t blank = line.find(' ', start);
        fields.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    return fields;
}

bool number(const std::string& text, long min, long max, int& out) {
    // Eleven characters are enough for "-2147483648". The digit check below also refuses a plus
    // sign or blanks, which strtol alone would accept.
    if (text.empty() || text.size() > 11) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    errno = 0;
    long v = strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || v < min || v > max) return false;
    out = static_cast<int>(v);
    return true;
}

bool user_id(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

struct form {
    const char* word;
    trtc_inject::kind_type kind;
    bool has_user;
    int numbers;
    long min_a, max_a, min_b, max_b;
};

const form k_forms[] = {
    {"error", trtc_inject::error, false, 1, INT_MIN, INT_MAX, 0, 0},
    {"remote_enter", trtc_inject::remote_enter, true, 0, 0, 0, 0, 0},
    {"remote_exit", trtc_inject::remote_exit, true, 1, 0, 255, 0, 0},
    {"remote_audio", trtc_inject::remote_audio, true, 0, 0, 0, 0, 0},
    {"remote_video", trtc_inject::remote_video, true, 1, 1, 3, 0, 0},
    {"remote_pixels", trtc_inject::remote_pixels, true, 1, 1, 3, 0, 0},
    {"connection", trtc_inject::connection, false, 2, 0, 16, 0, 16},
    {"quality", trtc_inject::quality, true, 1, 0, 6, 0, 0},
    {"bitrate", trtc_inject::bitrate, false, 2, 1, 3, 0, INT_MAX},
};

}  // namespace

bool parse_trtc_inject_line(const std::string& line, trtc_inject& out, std::string& error) {
    std::vector<std::string> f = fields_of(line);
    for (const form& k : k_forms) {
        if (f[0] != k.word) continue;
        // For "remote_exit bob 3" this is 1 + 1 + 1 = 3. The exact match makes the f[at] reads
        // below stay in range.
        size_t want = 1 + (k.has_user ? 1 : 0) + static_cast<size_t>(k.numbers);
        if (f.size() != want) {
            error = std::string("\"") + k.word + "\" takes " + std::to_string(want - 1) + " fields";
            return false;
        }
        trtc_inject r;
        r.kind = k.kind;
        size_t at = 1;
        if (k.has_user) {
            if (!user_id(f[at])) {
                error = "bad user id";
                return false;
            }
            r.user = f[at++];
        }
        // The && stops before at++ when the row takes no number, so at moves only past fields that
        // exist.
        if (k.numbers >= 1 && !number(f[at++], k.min_a, k.max_a, r.a)) {
            error = "bad number";
            return false;
        }
        if (k.numbers >= 2 && !number(f[at++], k.min_b, k.max_b, r.b)) {
            error = "bad number";
            return false;
        }
        out = r;
        return true;
    }
    error = "unknown word";
    return false;
}

std::vector<trtc_inject> parse_trtc_inject(const std::string& text, std::vector<std::string>& errors) {
    std::vector<trtc_inject> out;
    size_t start = 0;
    // Blank lines count too, so an error names the line's real position in the file.
    int number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        trtc_inject e;
        std::string why;
        if (parse_trtc_inject_line(line, e, why))
            out.push_back(e);
        else
            errors.push_back("line " + std::to_string(number) + ": " + why);
    }
    return out;
}
