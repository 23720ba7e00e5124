/*
 * Pins the exact text of the JSON writers: a compact ASCII-only form with a space after commas and
 * colons, an indented form for backups, and a dense form that must equal dump() byte for byte. The
 * append functions add to a string that may already hold text, so their tests start from a
 * non-empty one where the output is compared. The forms part on invalid UTF-8: the compact one
 * puts U+FFFD in its place, the dense one throws as dump() does.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/base/json_text.h"

using namespace veyra;

TEST(CompactJson, ExactText) {
    // The keys go in as z, a, ctl and must come out in that order, so Json has to keep insertion
    // order rather than sort.
    Json value = Json::object();
    value["z"] = "quote \" backslash \\ slash /";
    value["a"] = nullptr;
    value["ctl"] = std::string("\n\r\t\b\f\x01\x1f", 7);
    value["é"] = "naïve – 😀";
    value["nested"] = Json::parse(R"({"list": [1, 2.5, true, false, [], {}], "n": -3})");
    EXPECT_EQ(
        compact_json(value),
        R"({"z": "quote \" backslash \\ slash /", "a": null, "ctl": "\n\r\t\b\f\u0001\u001f", )"
        R"("\u00e9": "na\u00efve \u2013 \ud83d\ude00", "nested": {"list": [1, 2.5, true, false, [], {}], "n": -3}})");
}

TEST(CompactJson, NumbersKeepTheirShortestSpelling) {
    // 1.0 keeps its decimal point and so stays a floating-point number when read back;
    // 12345678901234 does not fit 32 bits and must still come out digit by digit.
    EXPECT_EQ(compact_json(Json::parse("[0.8, 0.9, 0.6, 1.0, 12345678901234]")),
              "[0.8, 0.9, 0.6, 1.0, 12345678901234]");
}

TEST(CompactJson, EveryControlCharacterIsEscapedDelIncluded) {
    // Runs of plain text around each escape come out whole, appended to what is already there.
    std::string out = "x";
    // The length of 12 keeps the NUL byte in the string. The literal is split because a hex escape
    // takes in every hex digit after it: \x7f followed directly by b would be read as one number.
    append_json_string(out, std::string("a\x7f"
                                        "b\x00"
                                        "c\x1f\x20~\"\\\xc2\x80",
                                        12));
    EXPECT_EQ(out, R"(x"a\u007fb\u0000c\u001f ~\"\\\u0080")");
    EXPECT_EQ(compact_json(Json{{"k\x7f", "v\x7f"}}), R"({"k\u007f": "v\u007f"})");
}

TEST(CompactJson, InvalidUtf8BecomesReplacementCharacter) {
    EXPECT_EQ(json_quote(std::string("a\xff"
                                     "b\xe2\x82",
                                     5)),
              R"("a\ufffdb\ufffd\ufffd")");
}

// The outbox's fields are read back by whatever reads dump()'s text, so the writer must spell every
// value exactly as dump() does, and refuse what dump() refuses.
TEST(DenseJson, SpellsEveryValueAsDumpDoes) {
    Json nested = Json::object();
    nested["z"] = "quote \" backslash \\ slash / del \x7f";
    nested["a"] = nullptr;
    // 13 counts eight control characters, the four of " end" and the literal's closing NUL, so a
    // zero byte is tested both inside the text and at its end.
    nested["ctl"] = std::string("\n\r\t\b\f\x01\x1f\x00 end", 13);
    nested["é"] = "naïve – 😀";
    nested["mixed"] = "ascii \" then ü";
    nested["list"] = Json::parse(R"([1, 2.5, -3, 12345678901234, 0.1, true, false, [], {}, ""])");
    const std::vector<Json> values = {
        nested,
        Json::object(),
        Json::array(),
        Json("plain"),
        Json(""),
        Json(std::string("\"\\\x1f", 3)),
        Json(1.0),
        Json(nullptr),
        Json::parse(R"({"file_path": "/vol/a b/c.locky", "user": "CORP\\x", "rule": "r", "severity": "critical"})"),
    };
    for (const Json& value : values) {
        std::string out = "prefix";
        append_dense_json(out, value);
        EXPECT_EQ(out, "prefix" + value.dump()) << value.dump();
    }
}

TEST(DenseJson, RefusesInvalidUtf8AsDumpDoes) {
    // A Linux file name may hold a byte such as 0xff, so a path is a realistic source of text that
    // is not UTF-8.
    const Json value = {{"file_path", std::string("ok \xff bad")}};
    EXPECT_THROW(static_cast<void>(value.dump()), Json::type_error);
    std::string out;
    EXPECT_THROW(append_dense_json(out, value), Json::type_error);
}

TEST(IndentedJson, BackupForm) {
    const Json value =
        Json::parse(R"({"total": 2, "items": [{"extension": "*.locky", "description": "Ä"}], "empty": []})");
    EXPECT_EQ(indented_json(value),
              "{\n"
              "  \"total\": 2,\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"extension\": \"*.locky\",\n"
              "      \"description\": \"\\u00c4\"\n"
              "    }\n"
              "  ],\n"
              "  \"empty\": []\n"
              "}");
    // An empty array stays on one line at the top level too, just as under "empty" above.
    EXPECT_EQ(indented_json(Json::array()), "[]");
}
