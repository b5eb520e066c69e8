#pragma once
// Values as text: a text quoted with escapes (for names in messages), durations such as 1h2m5s or
// 300ms (status output, log lines, duration options), and decimal numbers.
//
// Of the many forms a floating-point number can take, two are kept, each for a reader: FormatFloat,
// the shortest plain decimal, for the speeds in messages, status and log lines ("50 Mbit/s") and for
// the numbers of the rules file (base/json.h adds the exponent form it takes for the very large and
// very small); and ParseFloat, for the numbers a user types (speed limits, adapter weights).

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lc {

// The text in double quotes with escapes: \" and \\, \a \b \f \n \r \t \v, \xNN for other control
// bytes and for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for characters that do not
// print (format characters, separators other than the space, private use, noncharacters).
// Printable UTF-8 is kept as is.
[[nodiscard]] std::string Quote(std::string_view text);

// The text as it may stand in a one-line message or a log line: printable text as it is, quotes and
// backslashes included; line breaks, terminal escape codes and other characters that do not print
// escaped as Quote escapes them ("a\nb" for a line break, "\x1b" for an escape character).
[[nodiscard]] std::string Printable(std::string_view text);

// A duration as text: "0s", "300ms", "1.5µs", "45s", "4m0s", "1h2m5s", "-2s".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

// A duration as a message says it: "250 ms" below a second, else whole seconds or seconds and tenths
// ("5 s", "2.5 s").
[[nodiscard]] std::string DurationWords(std::chrono::nanoseconds d);

// Reads a duration such as "5s", "300ms", "1m30s", "1.5h", "-2m", "0". Units: ns, us (µs, μs),
// ms, s, m, h. Errors name the text and say how a duration is written.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest plain decimal that reads back to the same value, never with an exponent:
// 50 -> "50", 7.5 -> "7.5", 0.25 -> "0.25", 1e6 -> "1000000". NaN and infinities print as
// "NaN", "+Inf" and "-Inf".
[[nodiscard]] std::string FormatFloat(double value);

// Reads a decimal floating-point number (an exponent is allowed; "NaN", "Inf", "+Inf", "-Inf",
// "Infinity" in any case are accepted). The whole text must be the number.
[[nodiscard]] Result<double> ParseFloat(std::string_view text);

}  // namespace lc
