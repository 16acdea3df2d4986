/*
 * Applies request arguments to stored settings through a table of rows. apply_rows walks the rows
 * in order: a plain row goes through run_row, which finds its argument, lets the row's rule check
 * or rewrite the value, stores it and decides whether the row's flags are returned, while a step
 * row runs its own function. The rule makers return closures that chain, zero_clears_or and
 * only_with_old_password can combine. The flags of all rows are ORed together for the caller.
 */
#include "settings_rows.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "config_xml.h"

setting_row row(const std::string& arg, config_field field, row_rule rule, row_change change, unsigned flags) {
    setting_row r;
    r.arg = arg;
    r.field = field;
    r.rule = std::move(rule);
    r.change = change;
    r.flags = flags;
    return r;
}

setting_row step(row_step fn) {
    setting_row r;
    r.step = std::move(fn);
    return r;
}

// ------------------------------------------------------------ arguments

bool arg_text(const http_args& args, const std::string& name, std::string& out) { return get_arg(args, name, out); }

namespace {

// Saturates at the 64-bit bounds; text that is not a number reads as 0.
long long read_number(const std::string& text) { return strtoll(text.c_str(), nullptr, 10); }

}  // namespace

bool arg_number(const http_args& args, const std::string& name, long long& out) {
    std::string text;
    if (!get_arg(args, name, text)) return false;
    out = read_number(text);
    return true;
}

int arg_selector(const http_args& args, const char* name) {
    long long v = 0;
    if (!arg_number(args, name, v)) return 0;
    // Out-of-range choices are pulled to the nearest end: "7" gives 3 and "-2" gives 0, the same
    // as a missing argument.
    return v < 0 ? 0 : v > 3 ? 3 : int(v);
}

bool arg_real(const http_args& args, const std::string& name, double& out) { return get_arg(args, name, out); }

bool old_password_right(const http_args& args) {
    std::string old;
    return get_arg(args, "old_password", old) && old == g_sys.html_password.get();
}

// ------------------------------------------------------------ fields

bool number_fits(const config_field& f, long long value) {
    switch (f.type) {
        case 'U':
        // Unsigned fields take negative values down to INT32_MIN as well. A type without a case,
        // such as 'T', never fits.
        case 'A': return value >= INT32_MIN && value <= (long long)UINT32_MAX;
        case 'I': return value >= INT32_MIN && value <= INT32_MAX;
    }
    return false;
}

long long field_form(const config_field& f, long long value) {
    // Gives the value the form field_number would read back after storing, so the two can be
    // compared: -1 for a 'U' field becomes 4294967295.
    return f.type == 'I' ? (long long)int32_t(value) : (long long)uint32_t(value);
}

long long field_number(const config_field& f) {
    switch (f.type) {
        case 'U': return __atomic_load_n(static_cast<uint32_t*>(f.ptr), __ATOMIC_SEQ_CST);
        case 'I': return __atomic_load_n(static_cast<int32_t*>(f.ptr), __ATOMIC_SEQ_CST);
        case 'A': return static_cast<atomic_u32*>(f.ptr)->load();
    }
    return 0;
}

bool store_number(const config_field& f, long long value) {
    if (!number_fits(f, value)) return false;
    // other threads read these words without a lock: one store each
    switch (f.type) {
        case 'U': __atomic_store_n(static_cast<uint32_t*>(f.ptr), uint32_t(value), __ATOMIC_SEQ_CST); break;
        case 'I': __atomic_store_n(static_cast<int32_t*>(f.ptr), int32_t(value), __ATOMIC_SEQ_CST); break;
        case 'A': static_cast<atomic_u32*>(f.ptr)->store(uint32_t(value)); break;
    }
    return true;
}

bool store_text(const config_field& f, const std::string& value) {
    return f.type == 'T' && config_field_set(f, value);
}

void store_real(double& field, double value) { __atomic_store(&field, &value, __ATOMIC_SEQ_CST); }

// ------------------------------------------------------------ rows

namespace {

unsigned run_row(const http_args& args, const setting_row& r) {
    std::string sent;
    const std::string* name = &r.arg;
    if (!get_arg(args, r.arg, sent)) {
        if (r.alt.empty() || !get_arg(args, r.alt, sent)) return 0;
        name = &r.alt;
    }
    row_value v;
    bool differs_as_sent, accepted, differs_after;
    if (r.field.type == 'T') {
        const std::string stored = config_field_text(r.field);
        v.text = unmask_setting(*name, sent, stored);
        // Compared before the rule runs, since a rule may rewrite v; stored is a copy, so it still
        // holds the old text after store_text.
        differs_as_sent = v.text != stored;
        // store_text refuses a control character in what would be stored
        accepted = (!r.rule || r.rule(v)) && store_text(r.field, v.text);
        differs_after = v.text != stored;
    } else {
        const long long stored = field_number(r.field);
        v.number = read_number(sent);
        differs_as_sent = !number_fits(r.field, v.number) || field_form(r.field, v.number) != stored;
        accepted = (!r.rule || r.rule(v)) && store_number(r.field, v.number);
        differs_after = !number_fits(r.field, v.number) || field_form(r.field, v.number) != stored;
    }
    bool changed = false;
    // With 100 stored, a clamp to 0..100 and "150" sent, the modes sent and accepted see 150 as
    // different and report a change, normalised sees 100 and does not, and always reports it
    // because it was accepted. Only sent reports a refused value.
    switch (r.change) {
        case row_change::none: break;
        case row_change::sent: changed = differs_as_sent; break;
        case row_change::accepted: changed = accepted && differs_as_sent; break;
        case row_change::normalised: changed = accepted && differs_after; break;
        case row_change::always: changed = accepted; break;
    }
    return changed ? r.flags : 0;
}

// Returns the byte length of the first characters, counting bytes of the form 10xxxxxx with the
// byte before them: two characters of "aéb" take 3 bytes. A cut there does not split a valid
// character.
size_t utf8_prefix(const std::string& text, size_t characters) {
    size_t i = 0;
    for (size_t n = 0; n < characters && i < text.size(); ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return i;
}

}  // namespace

unsigned apply_rows(const http_args& args, const std::vector<setting_row>& rows) {
    unsigned flags = 0;
    for (const setting_row& r : rows) flags |= r.step ? r.step(args) : run_row(args, r);
    return flags;
}

// ------------------------------------------------------------ rules

row_rule in_range(long long lo, long long hi) {
    return [lo, hi](row_value& v) { return v.number >= lo && v.number <= hi; };
}

row_rule one_of(std::initializer_list<long long> values) {
    // Copied, because the array behind an initializer_list ends with the call while the closure
    // lives on.
    std::vector<long long> list(values);
    return [list](row_value& v) {
        for (long long x : list)
            if (v.number == x) return true;
        return false;
    };
}

row_rule nonzero_to_one() {
    return [](row_value& v) {
        // Here 2 and -5 become 1; one_or_zero turns both into 0.
        if (v.number != 0) v.number = 1;
        return true;
    };
}

row_rule clamp_to(long long lo, long long hi) {
    return [lo, hi](row_value& v) {
        if (v.number < lo) v.number = lo;
        if (v.number > hi) v.number = hi;
        return true;
    };
}

row_rule zero_means_empty() {
    return [](row_value& v) {
        if (v.text == "0") v.text.clear();
        return true;
    };
}

row_rule starts_with_any(std::initializer_list<const char*> prefixes) {
    std::vector<std::string> list(prefixes.begin(), prefixes.end());
    return [list](row_value& v) {
        for (const std::string& p : list)
            if (v.text.compare(0, p.size(), p) == 0) return true;
        return false;
    };
}

row_rule cut_to(size_t characters) {
    return [characters](row_value& v) {
        v.text.resize(utf8_prefix(v.text, characters));
        return true;
    };
}

row_rule stream_path() {
    return [](row_value& v) {
        if (v.text.empty()) return false;
        // "live" becomes "/live"; empty text and a bare "/" are refused.
        if (v.text[0] != '/') v.text.insert(0, "/");
        return v.text != "/";
    };
}

row_rule chain(row_rule first, row_rule second) {
    // second sees what first rewrote and is not run when first refuses. Both must hold a function,
    // as calling an empty std::function throws.
    return [first, second](row_value& v) { return first(v) && second(v); };
}

row_rule one_or_zero() {
    return [](row_value& v) {
        v.number = v.number == 1 ? 1 : 0;
        return true;
    };
}

row_rule zero_clears_or(row_rule rule) {
    return [rule](row_value& v) {
        if (v.text == "0") {
            v.text.clear();
            return true;
        }
        return rule(v);
    };
}

// refused is held by reference, so the variable must outlive the returned rule; it is only ever
// set to true here, so the caller has to start it at false.
row_rule only_with_old_password(const config_field& field, bool old_right, bool& refused, row_rule rule) {
    return [field, old_right, &refused, rule](row_value& v) {
        // The inner rule goes first, so that a rewritten value is compared with the stored one and
        // a value it rejects does not set refused. Resending the current value needs no password.
        if (rule && !rule(v)) return false;
        if (old_right || (number_fits(field, v.number) && field_form(field, v.number) == field_number(field)))
            return true;
        refused = true;
        return false;
    };
}

row_rule at_most(size_t characters) {
    return [characters](row_value& v) { return utf8_prefix(v.text, characters) == v.text.size(); };
}

row_rule text_is(bool (*check)(const std::string&)) {
    return [check](row_value& v) { return check(v.text); };
}

// rows and then are copied into the step. then runs once, after all rows, and only if some flag
// came back: a row whose flags are 0 can store a value without triggering it.
setting_row on_change(std::vector<setting_row> rows, std::function<void()> then) {
    return step([rows, then](const http_args& args) {
        const unsigned flags = apply_rows(args, rows);
        if (flags) then();
        return flags;
    });
}

row_rule trimmed() {
    return [](row_value& v) {
        const char* blanks = " \t\r\n\f\v";
        // For text of blanks only, begin is npos and the result is empty; otherwise " a b "
        // becomes "a b", keeping its inner blank.
        const size_t begin = v.text.find_first_not_of(blanks);
        const size_t end = v.text.find_last_not_of(blanks);
        v.text = begin == std::string::npos ? std::string() : v.text.substr(begin, end - begin + 1);
        return true;
    };
}
