// Message formatting shared by every error text of the engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

// Shortest decimal that reads back to the same double, never with an
// exponent; NaN as "NaN", infinities as "inf" / "-inf".
std::string fmt_f64(double v);

// A name in double quotes with quotes, backslashes and control characters
// backslash-escaped.
std::string debug_quoted(std::string_view s);

// "[3, 4, 2]"
std::string fmt_shape(const std::vector<int64_t>& dims);

// Replace each "{}" in `pattern` by the next argument, in order.
std::string format(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace morva
