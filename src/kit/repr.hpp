// Literal forms of values as the system's messages quote them ('text', True,
// False, None, {'k': 1}, ['a', 'b']), half-to-even rounding, and lenient number
// parsing. Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/json.hpp"

namespace zn::kit {

// Quoted form of a text: single quotes unless the text holds a single quote
// and no double quote; backslash, quote, \n \r \t and non-printable code
// points escaped (\xNN, \uNNNN, \UNNNNNNNN); printable non-ASCII kept.
std::string repr_str(std::string_view text);
// Literal form of any JSON value: strings as repr_str, booleans True/False,
// null None, floats as float_repr, lists ['a', 1], maps {'k': 1}.
std::string repr(const Json& value);
// The type name messages give a value of that kind: "dict", "list", "str",
// "int", "float", "bool", "NoneType".
std::string type_name(const Json& value);
// The text form of a value in messages: a text unchanged, anything else in
// its literal form (None, True, 5, 1.0, ['a']).
std::string text_form(const Json& value);
// A value's truth: null, false, zero, and empty texts, lists and mappings are
// false; everything else (NaN included) is true.
bool truthy(const Json& value);

// Rounds to ndigits decimal places, ties to even, judged on the exact binary
// value (so round(0.125, 2) == 0.12 and round(2.675, 2) == 2.67).
double round_half_even(double value, int ndigits = 0);

// Integer parsing: optional surrounding white space, optional sign, digits with
// single underscores between them ("1_000"). Absent on anything else.
std::optional<int64_t> parse_int(std::string_view text);
// The same reading, telling a well-formed integer that does not fit in 64
// bits (too_wide) apart from text that is no integer (invalid); `out` is set
// only for valid.
enum class IntText { valid, invalid, too_wide };
IntText parse_int_text(std::string_view text, int64_t& out);
// Float parsing with the same leniency, plus "inf", "infinity", "nan" in any
// case with optional sign, and exponents. Absent on anything else.
std::optional<double> parse_float(std::string_view text);

}  // namespace zn::kit
