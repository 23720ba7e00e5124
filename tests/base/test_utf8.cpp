#include <gtest/gtest.h>

#include <string>

#include "core/base/utf8.h"

using namespace veyra;

// The one case folding of the system: the reader's extensions, the rules' settings and the patterns
// of the cache all go through it, so a name matches the same way wherever it is compared.
TEST(LowerText, UnicodeLettersLowerAndBadBytesKept) {
    EXPECT_EQ(lower_text("LOCKY"), "locky");
    EXPECT_EQ(lower_text("ÀÉÎ ΣΩ ЖЯ"), "àéî σω жя");
    EXPECT_EQ(lower_text("*.ÄÖÜ_ΣΑΣ_ЖУК"), "*.äöü_σασ_жук");
    EXPECT_EQ(lower_text("İ"), "i\xcc\x87");
    EXPECT_EQ(lower_text(std::string("A\xff" "B", 3)), std::string("a\xff" "b", 3));
    EXPECT_EQ(lower_text("*.[A-Z]\xFF\xC3"), "*.[a-z]\xFF\xC3");  // a truncated sequence at the end too
    EXPECT_EQ(lower_text("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
}

TEST(UpperText, UnicodeLettersUpperAndBadBytesReplaced) {
    EXPECT_EQ(upper_text("svm-ä1 ж"), "SVM-Ä1 Ж");
    EXPECT_EQ(upper_text("a\xff"), "A\xEF\xBF\xBD");
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
    EXPECT_EQ(lower_ascii("HTTPS://Ä.Example"), "https://Ä.example");
    EXPECT_EQ(upper_ascii("ransomware_ä\xff"), "RANSOMWARE_ä\xff");
    EXPECT_EQ(lower_ascii(""), "");
}
