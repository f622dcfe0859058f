// Text formatting that matches what Go programs print, where peers or stored files expect it.
#pragma once

#include <string>
#include <string_view>

namespace dovretan {

// Go's %q / strconv.Quote: double-quoted, with \a \b \f \n \r \t \v \\ \" escapes, other
// control and non-printable characters as \x.., \u.... or \U........, invalid UTF-8 as \x...
std::string GoQuote(std::string_view s);

// Go's %v of a float64 (strconv 'g' with the shortest precision): 3 -> "3", 2.5 -> "2.5",
// 1e6 -> "1e+06", 1e-05 -> "1e-05", NaN -> "NaN", +Inf -> "+Inf".
std::string GoFormatFloat(double v);

}  // namespace dovretan
