/*
 * Turns values into message text: doubles as plain decimals, strings as escaped quoted names,
 * shapes as bracketed lists, and patterns with "{}" filled in order. Each function builds and
 * returns a fresh string and keeps no state between calls.
 */
#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace morva {

std::string fmt_f64(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation prints the exact binary value from about 2^53 up (1e23
    // as 99999999999999991611392), so the shortest round-trip digits are
    // taken in scientific form and the point is placed here.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    // to_chars in scientific form always writes an 'e' for a finite value, so e_pos is found.
    const size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);  // from_chars takes no '+'
    int exponent = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    std::string out;
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;  // d1 d2 ... dn, the value being 0.d1d2...dn * 10^(exponent + 1)
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    // Example: 0.0015 prints as "1.5e-03", giving digits "15" and point -2, so the first branch
    // writes "0." then "00" then "15". Likewise 1e23 gives digits "1" and point 24, so the second
    // branch pads it with 23 zeros.
    const long point = static_cast<long>(exponent) + 1;  // digits before the point
    const long n = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(point), std::string::npos);
    }
    return out;
}

std::string debug_quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // U+0080..U+009F (C2 80..C2 9F in UTF-8) are control characters too.
        if (c == 0xC2 && i + 1 < s.size()) {
            const unsigned char next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", next);
                out += buf;
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // Bytes from 0x80 up are copied unchanged, so other UTF-8 text keeps its encoding.
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string fmt_shape(const std::vector<int64_t>& dims) {
    // An empty shape gives "[]".
    std::string out = "[";
    for (size_t i = 0; i < dims.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(dims[i]);
    }
    out += "]";
    return out;
}

std::string format(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto it = args.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        // A "{}" with no argument left is copied literally, and extra arguments are dropped:
        // format("{} of {}", {"a"}) gives "a of {}".
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && it != args.end()) {
            out += *it++;
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return out;
}

}  // namespace morva
