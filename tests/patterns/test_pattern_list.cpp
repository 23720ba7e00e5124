// The list format, pattern normalisation, the digest and the backup files, without database or network.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/patterns/pattern_backup.h"
#include "core/patterns/pattern_list.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using veyra::testing::TempDir;

// Copies each view into an owning string so results compare with, and print like, a vector of
// strings. The text the views point into must still be alive when this runs.
std::vector<std::string> as_strings(const std::vector<std::string_view>& views) { return {views.begin(), views.end()}; }

TEST(PatternListTest, SplitsAtEveryLineBoundaryWithoutAFinalEmptyLine) {
    // The last three are the UTF-8 forms of U+0085, U+2028 and U+2029. A splitter has to consume
    // all of their bytes, or stray ones would end up in the neighbouring lines.
    const std::vector<std::string> boundaries = {"\n",   "\r\n", "\r",       "\v",           "\f",          "\x1c",
                                                 "\x1d", "\x1e", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
    for (const std::string& boundary : boundaries) {
        SCOPED_TRACE(::testing::PrintToString(boundary));
        // Two breaks in a row must give an empty line between "one" and "two", while the break at
        // the end closes "two" and opens no fourth line. For "\r\n" the text is
        // "one\r\n\r\ntwo\r\n", which still gives three lines.
        const std::string text = fmt::format("one{0}{0}two{0}", boundary);
        EXPECT_EQ(as_strings(split_list_lines(text)), (std::vector<std::string>{"one", "", "two"}));
    }
    EXPECT_TRUE(split_list_lines("").empty());
    // Empty text has no lines at all, but a lone break ends one empty line.
    EXPECT_EQ(as_strings(split_list_lines("\n")), std::vector<std::string>{""});
    // CR then LF is one break; LF then CR is two. Tab and the unit separator are no breaks.
    EXPECT_EQ(as_strings(split_list_lines("a\n\rb")), (std::vector<std::string>{"a", "", "b"}));
    // The literal is cut after \x1f because a hex escape takes in every hex digit that follows, so
    // an adjoining "c" would become part of the escape.
    EXPECT_EQ(as_strings(split_list_lines("a\tb\x1f"
                                          "c")),
              std::vector<std::string>{"a\tb\x1f"
                                       "c"});
}

TEST(PatternListTest, SkipsTheHeaderCommentsAndBlanksAndNormalisesEntries) {
    // The first four lines are skipped whatever they hold, so "*.header1" yields no entry and the
    // blank third line counts towards the four. "*.Locky" loses its "*." and is lowercased to
    // "locky", while "*crypted" and ".dotted" keep their first character. "*." leaves nothing once
    // its prefix is gone and is dropped without being counted.
    const std::string text =
        "*.header1\nheader2\n\n# header4\n"
        "*.Locky\n"
        "  CRYPT \t\n"
        "*crypted\n"
        ".dotted\n"
        "# a comment\n"
        "   # an indented comment\n"
        "\n"
        "*.\n"
        "\xc2\xa0*.ÄRGER\xe3\x80\x80\n"  // no-break space and ideographic space around
        "##force-update##\n"
        "dup\n"
        "dup";
    // The marker below the header is a comment like any other `#` line.
    // "ÄRGER" is not printable ASCII: dropped and counted.
    const PatternList list = parse_pattern_list(text);
    // Entries stay in file order and the parser does not remove duplicates: both "dup" lines come
    // through, the second although no line break ends it.
    EXPECT_EQ(list.entries, (std::vector<std::string>{"locky", "crypt", "*crypted", ".dotted", "dup", "dup"}));
    EXPECT_EQ(list.not_printable, 1u);
    // A text that is all header, or shorter than the header, gives an empty list and no error.
    EXPECT_TRUE(parse_pattern_list("a\nb\nc\nd").entries.empty());
    EXPECT_TRUE(parse_pattern_list("a\nb\nc").entries.empty());
}

TEST(PatternListTest, LinesAndEntriesPastTheLimitsAreDroppedAndCounted) {
    const std::string header = "h1\nh2\nh3\nh4\n";
    // The rows below fill these members by position, so the three counters must stay in this
    // order: too long, not printable, over the count.
    struct Case {
        const char* what;
        std::string body;
        std::size_t max_patterns;
        std::vector<std::string> entries;
        std::size_t too_long, not_printable, over_count;
    };
    // Length is measured on the raw line before trimming and comment detection: the comment of 301
    // bytes and the line of 256 spaces both count as too long. The pattern limit counts entries
    // and not lines, so with a limit of 2 the last row keeps "a" and "b", counts "c" and "d" as
    // over, and leaves the comment out of the count.
    const Case cases[] = {
        {"255 bytes is the longest line kept", std::string(255, 'a') + "\n" + std::string(256, 'b') + "\nok", 10,
         {std::string(255, 'a'), "ok"}, 1, 0, 0},
        {"a long comment or blank line counts too", std::string(1, '#').append(300, 'c').append("\n").append(256, ' ').append("\nok"),
         10, {"ok"}, 2, 0, 0},
        {"an escape sequence", "evil\x1b[2J\nok", 10, {"ok"}, 0, 1, 0},
        {"C0, DEL and a C1 control", "a\x01" "b\nc\x7f\nd\xc2\x9b" "e\nok", 10, {"ok"}, 0, 3, 0},
        {"inner spaces are printable", "two words", 10, {"two words"}, 0, 0, 0},
        {"only the first patterns are kept", "a\nb\nc\n# comment\nd", 2, {"a", "b"}, 0, 0, 2},
    };
    for (const auto& c : cases) {
        // Just the pattern count is varied; the other limits keep their defaults.
        PatternListLimits limits;
        limits.max_patterns = c.max_patterns;
        const PatternList list = parse_pattern_list(header + c.body, limits);
        EXPECT_EQ(list.entries, c.entries) << c.what;
        EXPECT_EQ(list.too_long, c.too_long) << c.what;
        EXPECT_EQ(list.not_printable, c.not_printable) << c.what;
        EXPECT_EQ(list.over_count, c.over_count) << c.what;
    }
}

TEST(PatternListTest, LimitSettingsTakeWholeNumbersOfAtLeastOne) {
    // Keys missing from the object leave the built-in defaults in place: 8 MiB, which is 8,388,608
    // bytes, and 100,000 patterns.
    const PatternListLimits defaults = PatternListLimits::from_update_config(Json::object());
    EXPECT_EQ(defaults.max_list_bytes, 8u * 1024 * 1024);
    EXPECT_EQ(defaults.max_patterns, 100'000u);
    // 2.0 is accepted because its value is whole, although JSON writes it as a fraction; 1.5 is
    // rejected further down.
    const PatternListLimits set =
        PatternListLimits::from_update_config(Json::parse(R"({"max_list_bytes": 4096, "max_patterns": 2.0})"));
    EXPECT_EQ(set.max_list_bytes, 4096u);
    EXPECT_EQ(set.max_patterns, 2u);
    // An explicit null acts like a missing key.
    EXPECT_EQ(PatternListLimits::from_update_config(Json::parse(R"({"max_patterns": null})")).max_patterns, 100'000u);
    // Zero, a string, a fraction, a negative number and a boolean must each throw instead of being
    // converted or falling back to the default.
    for (const char* wrong : {R"({"max_list_bytes": 0})", R"({"max_list_bytes": "8M"})", R"({"max_patterns": 1.5})",
                              R"({"max_patterns": -3})", R"({"max_patterns": true})"}) {
        try {
            PatternListLimits::from_update_config(Json::parse(wrong));
            // Reached when nothing was thrown. It records the failure and lets the loop go on to
            // the remaining values.
            ADD_FAILURE() << wrong;
        } catch (const ConfigError& error) {
            // The searched text begins with the quote that closes the setting's name and stops
            // before the offending value, so one check serves both settings.
            EXPECT_NE(std::string(error.what()).find("' must be a whole number of at least 1, not "), std::string::npos)
                << error.what();
        }
    }
}

// The line is trimmed, no-break space included, and then compared exactly: a change of case or a
// space inside the hashes makes it an ordinary comment.
TEST(PatternListTest, MarkerIsTheTrimmedFirstLineOnly) {
    EXPECT_TRUE(is_force_update_marker("##force-update##"));
    EXPECT_TRUE(is_force_update_marker(" \t##force-update##\xc2\xa0"));
    EXPECT_FALSE(is_force_update_marker("##FORCE-UPDATE##"));
    EXPECT_FALSE(is_force_update_marker("## force-update ##"));
}

// The two forms differ in what they take off first. The remote form puts "*." in front unless the
// input already starts with "*", so ".malware" becomes "*..malware". The manual form drops leading
// dots and accepts just "*." as an existing prefix, so ".malware" becomes "*.malware" but
// "*malware" becomes "*.*malware".
TEST(PatternListTest, StoredAndManualForms) {
    struct Case {
        const char* input;
        const char* remote;
        const char* manual;
    };
    const Case cases[] = {
        {"malware", "*.malware", "*.malware"},     {"*.malware", "*.malware", "*.malware"},
        {"*malware", "*malware", "*.*malware"},    {".malware", "*..malware", "*.malware"},
        {"..malware", "*...malware", "*.malware"}, {"", "*.", "*."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(stored_remote_pattern(c.input), c.remote);
        EXPECT_EQ(normalise_manual_pattern(c.input), c.manual);
    }
    // Trimming and lowercasing come before the dots are dropped: "  .MalWare" with its tab turns
    // into ".malware", then "malware", then "*.malware". Blank input ends as the bare prefix "*.",
    // so a caller that wants a real pattern has to check for that.
    EXPECT_EQ(normalise_manual_pattern("  .MalWare\t"), "*.malware");
    EXPECT_EQ(normalise_manual_pattern("   "), "*.");
    EXPECT_EQ(normalise_manual_pattern("*.LOCKY"), "*.locky");
}

// Without a charset the body is read as UTF-8. A Latin-1 charset, quoted or not, turns the single
// byte E9 into the UTF-8 pair C3 A9. A byte that is invalid in UTF-8 becomes U+FFFD and does not
// fail the whole body. A leading byte order mark is removed, so the first line can equal the
// marker text.
TEST(PatternListTest, DecodesTheBodyIntoStorableText) {
    EXPECT_EQ(decode_list_body("caf\xc3\xa9", "text/plain"), "caf\xc3\xa9");
    EXPECT_EQ(decode_list_body("caf\xe9", "text/plain; charset=ISO-8859-1"), "caf\xc3\xa9");
    EXPECT_EQ(decode_list_body("caf\xe9", "text/plain; charset=\"latin-1\""), "caf\xc3\xa9");
    EXPECT_EQ(decode_list_body("bad\xff", ""), "bad\xef\xbf\xbd");
    EXPECT_EQ(decode_list_body("\xef\xbb\xbf##force-update##", "text/plain"), "##force-update##");
}

TEST(PatternListTest, OrdinaryFileNamesExposeOverBroadPatterns) {
    for (const char* broad : {"*", "*.*", "*.doc*", "*.?", "*.???", "*s", "*.xlsx", "*[a-z]", "*/*"}) {
        EXPECT_TRUE(matches_ordinary_file_name(broad)) << broad;
    }
    // The whole name has to match, so "*.docx.locky" is specific although it contains a common
    // extension, and "*.[a-z]0x" stays specific despite its character class.
    for (const char* specific : {"*.locky", "*.docx.locky", "*.crypt", "*..dotted", "*.[a-z]0x", "*_readme_.hta"}) {
        EXPECT_FALSE(matches_ordinary_file_name(specific)) << specific;
    }
}

// The digest is written as 64 lowercase hex digits, and empty input is valid.
TEST(PatternListTest, Sha256OfKnownTexts) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PatternBackupTest, DocumentLayoutByteForByte) {
    CivilTime stamp;
    stamp.year = 2024, stamp.month = 5, stamp.day = 1, stamp.hour = 10, stamp.minute = 2, stamp.second = 3;
    CivilTime fractional = stamp;
    // Has the same second as the first stamp, to show that the fraction is written with six digits
    // when it is set and left out altogether when it is zero.
    fractional.microsecond = 120000;
    // An empty variant value (std::monostate) stands for a database-style null and must come out
    // as JSON null, for text and time columns alike.
    const std::vector<Record> rows = {
        {{"extension", std::string("*.locky")},
         {"source", std::string("remote")},
         {"description", std::string("Ärger \"quoted\"")},
         {"created_at", LocalDateTime{micros_from_civil(stamp)}}},
        {{"extension", std::string("*.x")},
         {"source", std::monostate{}},
         {"description", std::monostate{}},
         {"created_at", LocalDateTime{micros_from_civil(fractional)}}},
        {{"extension", std::string("*.y")},
         {"source", std::string("manual")},
         {"description", std::string("d")},
         {"created_at", std::monostate{}}},
    };
    EXPECT_EQ(pattern_backup_document(rows),
              "[\n"
              "  {\n"
              "    \"extension\": \"*.locky\",\n"
              "    \"source\": \"remote\",\n"
              "    \"description\": \"\\u00c4rger \\\"quoted\\\"\",\n"
              "    \"created_at\": \"2024-05-01T10:02:03\"\n"
              "  },\n"
              "  {\n"
              "    \"extension\": \"*.x\",\n"
              "    \"source\": null,\n"
              "    \"description\": null,\n"
              "    \"created_at\": \"2024-05-01T10:02:03.120000\"\n"
              "  },\n"
              "  {\n"
              "    \"extension\": \"*.y\",\n"
              "    \"source\": \"manual\",\n"
              "    \"description\": \"d\",\n"
              "    \"created_at\": null\n"
              "  }\n"
              "]");
    // No rows still give a valid document, on one line.
    EXPECT_EQ(pattern_backup_document({}), "[]");
}

TEST(PatternBackupTest, WritesByTheSecondAndReplacesWithinIt) {
    TempDir dir;
    CivilTime civil;
    civil.year = 2024, civil.month = 5, civil.day = 1, civil.hour = 10, civil.minute = 2, civil.second = 3;
    const LocalDateTime now{micros_from_civil(civil)};
    // Neither "a" nor "b" exists yet, so the writer has to create the whole folder path. The file
    // name comes from the time passed in, cut to the second.
    const auto first = write_pattern_backup(dir / "a/b", {}, now);
    EXPECT_EQ(first, dir / "a/b/extensions_backup_20240501_100203.json");
    const std::vector<Record> one = {{{"extension", std::string("*.z")}}};
    // Half a second later is still 10:02:03, so the name is the same and the new content takes the
    // place of the old without an error.
    const auto second = write_pattern_backup(dir / "a/b", one, LocalDateTime{now.micros + 500000});
    EXPECT_EQ(second, first);
    EXPECT_NE(veyra::testing::read_file(second).find("*.z"), std::string::npos);
    std::size_t files = 0;
    // Counts every entry in the folder, so a leftover temporary file would make the number 2.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "a/b")) ++files;
    EXPECT_EQ(files, 1u) << "no partial file is left behind";
}

TEST(PatternBackupTest, ALinkPlantedAtTheBackupNameIsReplacedNeverFollowed) {
    TempDir dir;
    const auto victim = dir.write("victim.txt", "precious\n");
    const auto folder = dir / "backups";
    std::filesystem::create_directories(folder);
    // Sets the mode explicitly so the writer's check on folder permissions passes whatever the
    // umask of the test run.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    CivilTime civil;
    civil.year = 2024, civil.month = 5, civil.day = 1, civil.hour = 10, civil.minute = 2, civil.second = 3;
    const auto final_name = folder / "extensions_backup_20240501_100203.json";
    // Opening this name for writing would follow the link and overwrite the victim. The checks
    // below therefore expect the victim's text unchanged and a regular file in place of the link.
    std::filesystem::create_symlink(victim, final_name);
    // Links at names a temporary file might once have had: the writer creates its own name exclusively.
    for (int i = 0; i < 4; ++i)
        std::filesystem::create_symlink(victim, folder / fmt::format(".backup_{}_{}.partial", ::getpid(), i));
    const std::vector<Record> rows = {{{"extension", std::string("*.z")}}};
    EXPECT_EQ(write_pattern_backup(folder, rows, LocalDateTime{micros_from_civil(civil)}), final_name);
    EXPECT_EQ(veyra::testing::read_file(victim), "precious\n");
    EXPECT_FALSE(std::filesystem::is_symlink(final_name));
    EXPECT_NE(veyra::testing::read_file(final_name).find("*.z"), std::string::npos);
    // status() follows links, so this reads the backup's own mode only because the name is no
    // longer a link. Users outside the owner and group must have no access.
    EXPECT_EQ(std::filesystem::status(final_name).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
}

TEST(PatternBackupTest, AFolderOthersMayWriteToOrThatBelongsToSomeoneElseIsRefused) {
    TempDir dir;
    const auto victim = dir.write("victim.txt", "precious\n");
    const auto open_folder = dir / "open";
    std::filesystem::create_directories(open_folder);
    // The mode is set in a separate step because create_directories is subject to the umask, which
    // would normally remove write access for others.
    std::filesystem::permissions(open_folder, std::filesystem::perms::all);
    const auto sticky_folder = dir / "sticky";
    std::filesystem::create_directories(sticky_folder);
    // The sticky bit stops others from deleting files they do not own, but they can still create
    // names in the folder, so it is refused as well.
    std::filesystem::permissions(sticky_folder, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    // The mode that counts is that of the folder behind the link, while the error message names
    // the path as the caller gave it.
    std::filesystem::create_directory_symlink(open_folder, dir / "link-to-open");
    struct Case {
        std::filesystem::path folder;
        std::string error;
    };
    std::vector<Case> cases = {
        {open_folder, fmt::format("backup folder '{}' is writable by others (mode 0777); refusing to write backups there",
                                  open_folder.string())},
        {sticky_folder, fmt::format("backup folder '{}' is writable by others (mode 1777); refusing to write backups there",
                                    sticky_folder.string())},
        {dir / "link-to-open", fmt::format("backup folder '{}' is writable by others (mode 0777); refusing to write "
                                           "backups there", (dir / "link-to-open").string())},
    };
    // Giving a folder to another user needs root, so the ownership case is added just for such
    // runs.
    if (::geteuid() == 0) {
        const auto foreign = dir / "foreign";
        std::filesystem::create_directories(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({foreign, fmt::format("backup folder '{}' belongs to user 65534, neither this user (0) nor "
                                              "root; refusing to write backups there", foreign.string())});
    }
    for (const auto& c : cases) {
        const auto planted = c.folder / "extensions_backup_20240501_100203.json";
        std::error_code ignored;
        // The error code overload is needed because "link-to-open" leads to the open folder, where
        // the first round has already created this name; the throwing overload would end the test
        // there.
        std::filesystem::create_symlink(victim, planted, ignored);
        try {
            write_pattern_backup(c.folder, {}, LocalDateTime{0});
            ADD_FAILURE() << c.folder;
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
        EXPECT_EQ(veyra::testing::read_file(victim), "precious\n") << c.folder;
    }
}

// Age is taken from the stamp in the name. The files are written out of date order, so pruning by
// modification time would keep a different pair.
TEST(PatternBackupTest, PruningKeepsTheNewestBackupsAndNothingElseIsTouched) {
    TempDir dir;
    for (const char* name : {"extensions_backup_20240101_000000.json", "extensions_backup_20240301_000000.json",
                             "extensions_backup_20240201_000000.json", "extensions_backup_20231231_235959.json",
                             "notes.json", "extensions_backup_20200101_000000.txt"})
        dir.write(name, "[]");
    // Must come before the real pruning: it removes nothing, so the next call still finds four
    // backups and has to delete exactly two.
    EXPECT_TRUE(prune_pattern_backups(dir.path(), 0).empty()) << "0 keeps all";
    const auto removed = prune_pattern_backups(dir.path(), 2);
    EXPECT_EQ(removed.size(), 2u);
    // Both the prefix and the .json ending must match for a file to count as a backup. The .txt
    // file carries the oldest stamp, so a looser match would delete it first.
    for (const char* kept : {"extensions_backup_20240301_000000.json", "extensions_backup_20240201_000000.json",
                             "notes.json", "extensions_backup_20200101_000000.txt"})
        EXPECT_TRUE(std::filesystem::exists(dir / kept)) << kept;
    for (const char* gone : {"extensions_backup_20240101_000000.json", "extensions_backup_20231231_235959.json"})
        EXPECT_FALSE(std::filesystem::exists(dir / gone)) << gone;
}

}  // namespace
}  // namespace veyra
