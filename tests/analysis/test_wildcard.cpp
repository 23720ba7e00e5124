#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/analysis/wildcard.h"

namespace veyra {
namespace {

struct Case {
    std::string_view pattern;
    std::string_view name;
    bool expected;
};

void check_table(std::initializer_list<Case> cases) {
    for (const Case& c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.expected)
            << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
}

TEST(WildcardMatch, LiteralsStarsAndQuestionMarks) {
    check_table({
        {"*.locky", "(vol1);/share/q3.xlsx.locky", true},
        {"*.locky", "(vol1);/share/Q3.XLSX.LOCKY", false},  // case-sensitive
        {"*.locky", "(vol1);/share/q3.locky.xlsx", false},  // whole name, not a search
        {"*.locky", ".locky", true},
        {"*.locky", "locky", false},
        {"abc", "abc", true},
        {"abc", "abcd", false},
        {"abc", "ab", false},
        {"*", "", true},
        {"*", "(vol1);/any/thing", true},
        {"**", "x", true},
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        {"?", "", false},
        {"*x", "", false},
        {"(vol1);*", "(vol1);/a/b", true},           // parentheses and ';' are plain characters
        {"*/q3/*", "(vol1);/share/q3/a.doc", true},  // `*` crosses "/"
        {"(vol1)?/a", "(vol1);/a", true},
        {"a?c", "a/c", true},  // `?` takes "/" too
        {"a*b*c", "a_b_b_c", true},
        {"a*b*c", "a_b_b_", false},
        {"*aab", "aaaab", true},  // needs the star to give back characters
        {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"readme?.txt", "readme1.txt", true},
        {"readme?.txt", "readme.txt", false},
        {"readme?.txt", "readme12.txt", false},
        {".*", ".hidden", true},  // no special leading dot
        {"*", ".hidden", true},
        {"how_to_*", "(vol1);/how_to_decrypt.txt", false},
        {"*how_to_*", "(vol1);/how_to_decrypt.txt", true},
        {"a\\*", "a\\bc", true},  // no escape character: the backslash is literal
        {"a\\*", "a*", false},
    });
}

TEST(WildcardMatch, SetsRangesAndNegation) {
    check_table({
        {"*.[0-9][0-9][0-9]", "(v);/a.123", true},
        {"*.[0-9][0-9][0-9]", "(v);/a.12x", false},
        {"*.[0-9][0-9][0-9]", "(v);/a.1234", false},
        {"[abc]", "b", true},
        {"[abc]", "d", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]x", "dx", true},
        {"[!a-c]x", "bx", false},
        {"[!abc]", "", false},
        {"[a-cx-z]", "y", true},
        {"[a-cx-z]", "m", false},
        {"[c-a]", "b", false},  // a reversed range holds nothing
        {"[a-]", "-", true},    // a hyphen last is itself
        {"[-a]", "-", true},    // a hyphen first is itself
        {"[!-a]", "-", false},
        {"[--0]", "/", true},  // a range from "-" to "0"
        {"[]]", "]", true},    // `]` first belongs to the set
        {"[]a]", "a", true},
        {"[]a]", "b", false},
        {"[!]]", "]", false},
        {"[!]]", "x", true},
        {"[]-a]", "^", true},  // `]`..`a` as a range
        {"[?]", "?", true},    // wildcards are plain inside a set
        {"[?]", "x", false},
        {"[*]", "*", true},
        {"[*]", "ab", false},
        {"a[/]b", "a/b", true},
        {"[!x]", "/", true},
        {"[[]", "[", true},
        {"[\\]", "\\", true},
    });
}

TEST(WildcardMatch, UnclosedBracketStandsForItself) {
    check_table({
        {"[", "[", true},
        {"[abc", "[abc", true},
        {"[abc", "a", false},
        {"*.[ab", "x.[ab", true},
        {"[!", "[!", true},
        {"[]", "[]", true},  // `]` is a member, so nothing closes the set
        {"[!]", "[!]", true},
        {"[]", "]", false},
        {"a[", "a[", true},
        {"[*", "[xyz", true},
        {"[?", "[x", true},
    });
}

TEST(WildcardMatch, WorksOnCodePointsNotBytes) {
    check_table({
        {"?", "é", true},  // two bytes, one character
        {"??", "é", false},
        {"r?sum?.pdf", "résumé.pdf", true},
        {"*.?", "a.日", true},
        {"[é]", "é", true},
        {"[à-ë]", "é", true},
        {"[à-ë]", "a", false},
        {"[!é]", "é", false},
        {"[!é]", "e", true},
        {"*é", "café", true},
        {"?", "😀", true},  // four bytes
        {"*.😀", "(v);/x.😀", true},
        {"é", "e", false},
    });
}

TEST(WildcardMatch, InvalidUtf8CountsOneCharacterPerBadByte) {
    const std::string lone_lead = "a\xC3";  // truncated sequence
    const std::string bad_pair = "\xFF\xFE";
    const std::string continuation = "\x80.locky";
    check_table({
        {"a?", lone_lead, true},
        {"a??", lone_lead, false},
        {"??", bad_pair, true},
        {"?", bad_pair, false},
        {"*.locky", continuation, true},
        {"?.locky", continuation, true},
        {"*", "\xF0\x9F\x98", true},
        {"???", "\xF0\x9F\x98", true},  // three bad bytes, three characters
        {"[a-z]", "\xC0", false},
        {"[!a-z]", "\xC0", true},
    });
    // A pattern with bad bytes is read the same way and must not run off its end.
    check_table({
        {"\xC3", "\xC3", true},
        {"[\xC3", "[\xC3", true},
        {"[\xE2\x82]", "\xE2", true},
        {"*\xF0", "abc\xF0", true},
    });
}

TEST(WildcardMatch, WorstCaseStaysPolynomial) {
    // Naive recursive globbing explodes on this; one restart point keeps it quadratic.
    const std::string name(4000, 'a');
    std::string pattern;
    for (int i = 0; i < 200; ++i) pattern += "*a";
    pattern += "*b";
    EXPECT_FALSE(wildcard_match(pattern, name));
    EXPECT_TRUE(wildcard_match(pattern, name + "b"));
}

}  // namespace
}  // namespace veyra
