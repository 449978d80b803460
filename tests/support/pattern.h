// Lines checked against POSIX extended regular expressions, with their
// groups. <regex> would cost every test program that includes it seconds of
// compile time in each build; the C library's matcher costs none.
#pragma once

#include <regex.h>

#include <optional>
#include <string>
#include <vector>

namespace pattern {

// The groups of `ere` (0: the whole match, then each parenthesised group; an
// unmatched group is empty) where it first matches in `text`, or nothing.
// `whole`: only a match of all of `text` counts.
inline std::optional<std::vector<std::string>> find(const std::string& text, const std::string& ere, bool whole = false) {
    regex_t re;
    // Anchored in a group of its own, which is dropped from the result.
    const std::string source = whole ? "^(" + ere + ")$" : ere;
    if (regcomp(&re, source.c_str(), REG_EXTENDED) != 0) return std::nullopt;
    std::vector<regmatch_t> at(re.re_nsub + 1);
    const bool found = regexec(&re, text.c_str(), at.size(), at.data(), 0) == 0;
    regfree(&re);
    if (!found) return std::nullopt;
    std::vector<std::string> groups;
    for (std::size_t i = whole ? 1 : 0; i < at.size(); ++i)
        groups.push_back(at[i].rm_so < 0 ? std::string() : text.substr(at[i].rm_so, at[i].rm_eo - at[i].rm_so));
    return groups;
}

// The groups of `ere` when it matches all of `text`.
inline std::optional<std::vector<std::string>> whole(const std::string& text, const std::string& ere) {
    return find(text, ere, true);
}

}  // namespace pattern
