/*
 * Builds a repeatable list of 5,000 wildcard patterns and loads it into the database in a single
 * COPY.
 */
#include "support/pattern_list.h"

#include <fmt/format.h>

#include <random>
#include <set>

namespace veyra::bench {
namespace {

constexpr std::size_t kLiteralPatterns = 4'950;
constexpr std::size_t kGeneralPatterns = 50;

}  // namespace

std::vector<std::string> ransomware_like_patterns() {
    // The standard fixes mt19937's sequence for a given seed, and plain % avoids the library's
    // distributions, whose results may differ between implementations.
    std::mt19937 rng(20240501);
    std::set<std::string> extensions{"locky", "encrypted", "crypt", "wncry", "cerber", "zepto", "odin", "lockbit"};
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const std::set<std::string> clean{"docx", "xlsx", "pdf", "txt", "pptx", "csv", "jpg", "zip"};
    // The set drops duplicates, so the loop runs until there are 4,950 distinct extensions, the
    // eight named ones included.
    while (extensions.size() < kLiteralPatterns) {
        std::string ext;
        // 3 plus a remainder of 0 to 6 gives 3 to 9 characters.
        const std::size_t length = 3 + rng() % 7;
        for (std::size_t i = 0; i < length; ++i) ext += alphabet[rng() % (sizeof alphabet - 1)];
        if (!clean.count(ext)) extensions.insert(ext);
    }
    std::vector<std::string> patterns;
    for (const auto& ext : extensions) patterns.push_back("*." + ext);
    const char* const shapes[] = {"*decrypt*",       "*/how_to_*",     "*/readme?.txt", "*.[0-9][0-9][0-9]",
                                  "*restore_files*", "*.id-[0-9a-f]*", "*.locked?",     "*_help_*.html",
                                  "*.crypt[0-9]",    "*!!!*"};
    for (const char* shape : shapes) patterns.emplace_back(shape);
    // The ten shapes bring the list to 4,960, so i runs from 0 to 39.
    for (std::size_t i = 0; patterns.size() < kLiteralPatterns + kGeneralPatterns; ++i)
        patterns.push_back(fmt::format("*_{}_note*.t[x]t", i));
    return patterns;
}

void load_patterns(PgConnection& conn, const std::vector<std::string>& patterns) {
    std::string text;
    // COPY's text format, unescaped: a pattern must hold no tab, newline or backslash.
    for (const auto& pattern : patterns) text += pattern + "\tremote\n";
    conn.copy_in("COPY audit_extensions (extension, source) FROM STDIN", text);
}

}  // namespace veyra::bench
