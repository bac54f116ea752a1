/*
 * Formats text for error messages: doubles in fixed notation, strings quoted with escapes, shapes
 * as bracketed lists, and {} placeholders filled in order.
 */
#include "model/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace morva {

std::string fmt_f64(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation of 1e308 needs 309 digits; leave generous room.
    char buf[400];
    // With no precision, to_chars writes the shortest digits that read back exactly, so 0.1 gives
    // 0.1 and 1e12 gives 1000000000000.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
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
    std::string out = "[";
    for (size_t i = 0; i < dims.size(); ++i) {
        // Comma-separated: {2, 3} gives [2, 3].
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
        // A {} with no argument left is copied literally and extra arguments are ignored:
        // format("a {} {}", {"x"}) gives "a x {}".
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
