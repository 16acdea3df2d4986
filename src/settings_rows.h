#pragma once
// The rows of the settings write pages ("/set_output", "/set_sys", ...):
// one request argument into one stored field, with the argument's check and
// normalisation and the way it takes part in the page's change test. A page
// lists its rows in processing order and runs them with apply_rows; what a
// row cannot say (two arguments stored together, one argument setting two
// fields) is a step of its own in the same list.
//
// Every text passes through unmask_setting first (a secret or a URL's
// password sent back exactly as the read page showed it keeps the stored
// value) and is refused when the value to store holds a control character
// (config_field_set). Every number is stored with one atomic store, every
// text whole.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "config.h"
#include "separate_url.h"

// How a row's argument takes part in the page's change test.
enum class row_change {
    none,        // never
    sent,        // the value as sent differs from the stored one, accepted or not
    accepted,    // an accepted value, as sent, differs from the stored one
    normalised,  // an accepted value, after the row's normalisation, differs
    always,      // every accepted value counts, equal or not
};

// One argument as a row's rule sees it.
struct row_value {
    std::string text;       // text fields: the argument after unmask_setting
    long long number = 0;   // number fields: the argument read as a decimal number
};

// A row's check: false refuses the value; it may rewrite the value it
// accepts (the normalisation). Null accepts every value.
using row_rule = std::function<bool(row_value&)>;

// A step of a page's own: reads what it needs, stores what it accepts and
// returns the change flags it raises.
using row_step = std::function<unsigned(const http_args&)>;

struct setting_row {
    std::string arg;      // argument name, also the name the read page shows
    std::string alt;      // argument read instead when `arg` is absent
    config_field field;   // where an accepted value goes ('T' text, else number)
    row_rule rule;
    row_change change = row_change::none;
    unsigned flags = 1;   // raised when the row counts as a change
    row_step step;        // set: the row is this step and nothing else
};

setting_row row(const std::string& arg, config_field field, row_rule rule = nullptr,
                row_change change = row_change::none, unsigned flags = 1);
setting_row step(row_step fn);

// Runs the rows in order; the flags of every row that counted as a change.
unsigned apply_rows(const http_args& args, const std::vector<setting_row>& rows);

// ------------------------------------------------------------ rules

row_rule in_range(long long lo, long long hi);
row_rule one_of(std::initializer_list<long long> values);
row_rule nonzero_to_one();          // any value; non-zero is stored as 1
row_rule clamp_to(long long lo, long long hi);
row_rule zero_means_empty();        // any text; the text "0" alone stores the empty text
row_rule starts_with_any(std::initializer_list<const char*> prefixes);
row_rule cut_to(size_t characters);  // the first UTF-8 characters
row_rule trimmed();                  // leading and trailing white space removed
// A local stream path: an empty text is refused (left unchanged), one without
// a leading "/" gets it, "/" alone is refused.
row_rule stream_path();
// Both rules in turn, the second on what the first left.
row_rule chain(row_rule first, row_rule second);
// The value 1 stores 1, every other value 0.
row_rule one_or_zero();
// The text "0" alone stores the empty text; any other text must pass `rule`.
row_rule zero_clears_or(row_rule rule);
// A text of at most that many UTF-8 characters; longer ones are refused.
row_rule at_most(size_t characters);
// Any rule over the text or number alone.
row_rule text_is(bool (*check)(const std::string&));
// A number setting that opens the device to everyone: `rule` first, then a
// value that differs from the stored one is taken only when `old_right`
// (the request proved the web password); otherwise `refused` is set.
row_rule only_with_old_password(const config_field& field, bool old_right, bool& refused, row_rule rule = nullptr);

// The rows, then `then` called once, at once, when any of them counted as a
// change (a service that must see the new values before the next row runs).
setting_row on_change(std::vector<setting_row> rows, std::function<void()> then);

// ------------------------------------------------------------ for steps

// A group, stream or overlay selector: clamped into 0..3, 0 when absent.
int arg_selector(const http_args& args, const char* name);

// The first argument of that name.
bool arg_text(const http_args& args, const std::string& name, std::string& out);
// A whole-number argument: decimal, text that is not a number reads as 0,
// values beyond the 64-bit range saturate. True when present.
bool arg_number(const http_args& args, const std::string& name, long long& out);
// A real-number argument: present only when the whole text is a number.
bool arg_real(const http_args& args, const std::string& name, double& out);
// The request carries "old_password" and it is the web password.
bool old_password_right(const http_args& args);

// Whether a number can be stored in the field (32-bit, unsigned fields also
// take negative numbers as box.ini does).
bool number_fits(const config_field& f, long long value);
// The number as the field would hold it (meaningful only when it fits).
long long field_form(const config_field& f, long long value);
long long field_number(const config_field& f);
// One atomic store; false (field unchanged) when the number does not fit.
bool store_number(const config_field& f, long long value);
// Stored whole; false (field unchanged) for a text with a control character.
bool store_text(const config_field& f, const std::string& value);
void store_real(double& field, double value);
