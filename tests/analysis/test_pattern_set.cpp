/*
 * Checks that a PatternSet finds a match for a name exactly when a plain scan over its patterns
 * does. Generated pattern lists and names go through expect_agreement(), which asks match() and
 * match_linear() and then tests the reported pattern with wildcard_match(). One run uses a long
 * list shaped like real ones, the other many tiny sets over a small alphabet. The remaining tests
 * pin down exact answers for chosen names, for empty sets, patterns and names, and for bytes that
 * are not valid UTF-8. The generators share one seeded random engine per test, so adding or moving
 * a draw changes everything generated after it.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/analysis/pattern_set.h"
#include "core/analysis/wildcard.h"

namespace veyra {
namespace {

// Indexed and linear matching must agree on every name, and what the index reports must match.
void expect_agreement(const PatternSet& set, const std::string& name) {
    // Only whether there is a match is compared, not which pattern is reported, because several
    // patterns may match one name and the two searches need not pick the same one.
    const auto indexed = set.match(name);
    const auto linear = set.match_linear(name);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next name.
    ASSERT_EQ(indexed.has_value(), linear.has_value()) << "name \"" << name << "\"";
    if (indexed) {
        EXPECT_TRUE(set.contains(*indexed)) << *indexed;
        EXPECT_TRUE(wildcard_match(*indexed, name)) << "reported \"" << *indexed << "\" for \"" << name << "\"";
    }
}

// Draws 0 to max_length bytes, both ends included, from an alphabet that must not be empty. It
// picks bytes, not characters, so the two bytes of an é in the alphabet can come out apart and
// give invalid UTF-8.
std::string random_text(std::mt19937& rng, std::string_view alphabet, std::size_t max_length) {
    std::string text;
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, max_length)(rng);
    for (std::size_t i = 0; i < length; ++i)
        text += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    return text;
}

// A pattern list shaped like the real ones: thousands of `*.` + extension, a few general globs.
std::vector<std::string> realistic_patterns(std::mt19937& rng, std::vector<std::string>& extensions) {
    // These serve both as pattern text and as name endings. In a pattern "[mail]" is a set
    // standing for one character, so a name that carries the six characters literally is not
    // matched by the pattern made from it.
    static const char* const known[] = {
        "locky", "crypt",  "wncry", "cerber", "zepto",  "encrypted", "id-7a1f.[mail].zip",
        "r5a",   "aes256", "xtbl",  "micro",  "ttt",    "vvv",       "ecc",
        "ezz",   "exx",    "ab",    "7z.enc", "payrms", "é",         "日本"};
    std::vector<std::string> patterns;
    for (const char* ext : known) extensions.emplace_back(ext);
    // Fills up to 3,000 entries, counting those above. The added "x" keeps a random extension from
    // being empty; repeats are possible. The caller passes in an empty list and uses it afterwards
    // to build names.
    while (extensions.size() < 3000)
        extensions.push_back(random_text(rng, "abcdefghijklmnopqrstuvwxyz0123456789_-", 9) + "x");
    for (const auto& ext : extensions) patterns.push_back("*." + ext);
    // Literal suffixes that are not extensions, and the general shapes real lists carry.
    for (const char* p : {"*_readme.txt",
                          "*-DECRYPT.html",
                          "*recover",
                          "*.[0-9][0-9][0-9]",
                          "*decrypt*",
                          "how_to_*",
                          "*/how_to_*",
                          "*help_restore*",
                          "readme?.txt",
                          "*readme?.txt",
                          "*.id-[0-9a-f][0-9a-f]*",
                          "*.locked?",
                          "*.crypt[0-9]",
                          "*[!a-z].enc",
                          "(vol1);/*.bak~",
                          "*.[ab",
                          "*]",
                          "*.[!]]x",
                          "*@*.onion",
                          "*~lock.*#",
                          "*.??",
                          "*_?_*.txt",
                          "*é",
                          "*.tar.gz.*",
                          "*\xEF\xBF\xBD",
                          "*.bad\xFFz",
                          "?*.zzz",
                          "*.exe*",
                          "x",
                          "",
                          "*_[!a-z]",
                          "*.[é]",
                          "*[!x-z]]",
                          "*_[é-ë]"}) {
        // The list mixes in awkward shapes: an unclosed "[ab", a "]" as the first member of a set,
        // ranges outside ASCII, a byte that is not valid UTF-8, and the empty pattern.
        patterns.emplace_back(p);
    }
    return patterns;
}

std::vector<std::string> names_for(std::mt19937& rng, const std::vector<std::string>& extensions, std::size_t count) {
    static const char* const dirs[] = {"(vol1);/projects/q3/", "(vol2);/home/ann/",        "(vol1);/", "",
                                       "(v);/how_to_/",        "(vol1);/share/décryptage/"};
    static const char* const stems[] = {
        "report_0042",        "readme1",  "readme", "how_to_decrypt", "decrypt",  "x",
        "help_restore_files", "a.tar.gz", "file",   "résumé",         "data_7_q", "~lock.doc#"};
    // Many of these are hits or near misses for the general patterns: ".123" fits three digit sets
    // while ".12" is one short, and ".bad\xFEz" differs from the listed pattern only in which
    // invalid byte it holds.
    static const char* const tails[] = {"",          ".docx",       ".xlsx",    ".pdf",     ".txt",     ".123", ".12",
                                        ".html",     ".enc",        "1.enc",    ".bak~",    "]",        ".[ab", ".]x",
                                        ".ax",       "@host.onion", ".locked1", ".crypt7",  ".id-af00", "é",    ".\xFF",
                                        ".bad\xFEz", "\xC3",        ".日本",    "_recover", ".zzz",     "_7",   "_Z",
                                        ".é",        "_ê",          "_\xFF",    "q]"};
    // Returns a std::string because two C strings could not be joined with + below.
    auto pick = [&](auto& list) {
        return std::string(list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(rng)]);
    };
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = pick(dirs) + pick(stems);
        // The kinds of name take turns: a fixed tail, a listed extension, a listed extension with
        // a tail behind it, and random bytes.
        switch (i % 4) {
            case 0:
                name += pick(tails);
                break;
            case 1:
                name += "." + extensions[rng() % extensions.size()];
                break;
            case 2:
                name += "." + extensions[rng() % extensions.size()] + pick(tails);
                break;
            default:
                // The digits stand in a literal of their own because a hex escape takes in every
                // hex digit that follows it; written together, \xFF would swallow them.
                name += random_text(rng,
                                    "abc.xz[]!-?*/\xC3\xA9\xFF"
                                    "0123456789",
                                    8);
                break;
        }
        names.push_back(std::move(name));
    }
    // The empty name comes on top, so the result holds count + 1 names.
    names.emplace_back("");
    return names;
}

TEST(PatternSet, IndexAgreesWithLinearScanOnRealisticLists) {
    std::mt19937 rng(20240501);
    std::vector<std::string> extensions;
    // Must run before names_for(), which draws from the extensions filled in here.
    const PatternSet set(realistic_patterns(rng, extensions));
    std::size_t matched = 0;
    for (const auto& name : names_for(rng, extensions, 6000)) {
        expect_agreement(set, name);
        matched += set.match(name).has_value();
    }
    // Both outcomes must be well represented, or agreement would prove little.
    EXPECT_GT(matched, 1500u);
    // Of 6,001 names at most 5,399 may match, which leaves at least 602 without a match.
    EXPECT_LT(matched, 5400u);
}

TEST(PatternSet, IndexAgreesWithLinearScanOnRandomPatterns) {
    // Small alphabets make collisions between patterns and names frequent.
    std::mt19937 rng(7);
    // Only the pattern alphabet has * and ?, and only the name alphabet has the slash.
    const std::string_view pattern_alphabet = "ab.*?[]!-\xC3\xA9\xFF";
    const std::string_view name_alphabet = "ab.[]!-/\xC3\xA9\xFF";
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> patterns;
        // Set sizes run from 1 to 12 and start again, so each size comes up 25 times in 300
        // rounds.
        const int count = 1 + round % 12;
        for (int i = 0; i < count; ++i) {
            static const char* const final_sets[] = {"[!a]", "[a-b]", "[]]", "[é]", "[!é]", "[!]a]", "[.-a]"};
            std::string pattern;
            // Three shapes: a star with a purely literal ending, random text that ends in a
            // character set, and free text that may be empty or leave a bracket open.
            switch (rng() % 3) {
                case 0:
                    pattern.push_back('*');
                    pattern += random_text(rng, "ab.]\xC3\xA9", 4);
                    break;
                case 1:
                    pattern = random_text(rng, pattern_alphabet, 3);
                    // The 7 is the length of final_sets and has to change with it.
                    pattern += final_sets[rng() % 7];
                    break;
                default:
                    pattern = random_text(rng, pattern_alphabet, 6);
                    break;
            }
            patterns.push_back(std::move(pattern));
        }
        const PatternSet set(patterns);
        for (int i = 0; i < 60; ++i) expect_agreement(set, random_text(rng, name_alphabet, 9));
    }
}

TEST(PatternSet, ReportsMatchingPatternOfEachKind) {
    const PatternSet set({"*.locky", "*.[0-9][0-9][0-9]", "how_to_*", "*decrypt*", "readme?.txt", "*.locky"});
    EXPECT_EQ(set.size(), 5u);  // duplicates merged
    struct Case {
        const char* name;
        std::optional<std::string_view> pattern;
    } cases[] = {
        {"(vol1);/share/q3.xlsx.locky", "*.locky"},
        {"(vol1);/share/Q3.XLSX.LOCKY", std::nullopt},
        {"(vol1);/a/b.007", "*.[0-9][0-9][0-9]"},
        {"how_to_pay.html", "how_to_*"},
        {"(vol1);/how_to_pay.html", std::nullopt},
        {"(vol1);/x/DECRYPT_decrypt_me.txt", "*decrypt*"},
        {"readme!.txt", "readme?.txt"},
        {"(vol1);/readme!.txt", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each name here fits at most one pattern of the set, so both searches can be held to the
        // same exact answer. The cases also show that case matters and that a pattern without a
        // leading star must match from the first character of the path.
        EXPECT_EQ(set.match(c.name), c.pattern) << c.name;
        EXPECT_EQ(set.match_linear(c.name), c.pattern) << c.name;
    }
}

TEST(PatternSet, StarAndEmptyPatterns) {
    const PatternSet star({"*", "*.locky"});
    EXPECT_TRUE(star.match("").has_value());
    EXPECT_TRUE(star.match("(vol1);/plain.docx").has_value());

    const PatternSet empty_pattern({""});
    // A match on the empty pattern is an optional holding an empty view, which is not the same as
    // no match.
    EXPECT_EQ(empty_pattern.match(""), std::optional<std::string_view>(""));
    EXPECT_FALSE(empty_pattern.match("a").has_value());

    const PatternSet nothing;
    EXPECT_TRUE(nothing.empty());
    // A set without patterns does not match even the empty name, unlike the set above that holds
    // the empty pattern.
    EXPECT_FALSE(nothing.match("").has_value());
    EXPECT_FALSE(nothing.match("(vol1);/a.locky").has_value());
}

TEST(PatternSet, ReplacementCharacterLiteralsMatchBadBytes) {
    // A bad byte of a name reads as U+FFFD, so a byte-exact suffix index would miss these.
    const PatternSet set({"*\xEF\xBF\xBD", "*.loc\xFFky"});
    EXPECT_EQ(set.match("a\xFF"), std::optional<std::string_view>("*\xEF\xBF\xBD"));
    // The \xFF in the pattern and the \xFE in the name both read as U+FFFD and so match. The
    // pattern is reported with its own byte, not the name's.
    EXPECT_EQ(set.match("x.loc\xFEky"), std::optional<std::string_view>("*.loc\xFFky"));
    // A bad byte counts as one character and is not skipped, so a name with nothing between "loc"
    // and "ky" does not match.
    EXPECT_FALSE(set.match("x.locky").has_value());
}

}  // namespace
}  // namespace veyra
