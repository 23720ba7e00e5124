// The subsystems are layered: each folder may include only the folders below it. This test reads
// every source of the project and names each include that breaks the rule, with file and line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Folder (relative to the project root) → the project folders its files may include.
const std::map<std::string, std::set<std::string>>& allowed_includes() {
    // A folder must list itself, or its own full-path includes would be reported. Folders that are
    // not keys here are not scanned. Some pairs are kept apart in both directions: core/store and
    // core/alerting, and likewise daemon and tools. A new folder needs its own entry and a place
    // in the set of each folder that may use it.
    static const std::map<std::string, std::set<std::string>> rules = {
        {"core/base", {"core/base"}},
        {"core/store", {"core/base", "core/store"}},
        {"core/alerting", {"core/base", "core/alerting"}},
        {"core/mounts", {"core/base", "core/mounts"}},
        {"core/analysis", {"core/base", "core/store", "core/alerting", "core/analysis"}},
        {"core/patterns", {"core/base", "core/store", "core/alerting", "core/analysis", "core/patterns"}},
        {"core/settings",
         {"core/base", "core/store", "core/alerting", "core/mounts", "core/analysis", "core/patterns", "core/settings"}},
        {"daemon",
         {"core/base", "core/store", "core/alerting", "core/mounts", "core/analysis", "core/patterns", "core/settings",
          "daemon"}},
        {"tools",
         {"core/base", "core/store", "core/alerting", "core/mounts", "core/analysis", "core/patterns", "core/settings",
          "tools"}},
    };
    return rules;
}

// The project folder an include names: "core/store/database.h" → "core/store", "daemon/x.h" → "daemon".
// Includes that name no project folder (standard and third-party headers) give an empty text.
std::string included_folder(const std::string& target) {
    // The trailing slash is part of the match, so "toolset/x.h" is not taken for the tools folder.
    // tests/, bench/ and support/ are recognised but appear in no rule, so a layered folder that
    // includes from them is reported.
    static const std::vector<std::string> top_levels = {"core/", "daemon/", "tools/", "tests/", "bench/", "support/"};
    for (const auto& top : top_levels) {
        // rfind with position 0 tests only the start of the text, so "x/core/a.h" does not match
        // "core/".
        if (target.rfind(top, 0) != 0) continue;
        if (top == "core/") {
            // The search starts behind "core/", so it finds the second slash: in
            // "core/store/database.h" that is index 10, giving "core/store". "core/x.h" has none
            // and gives "core", which no rule allows.
            auto slash = target.find('/', top.size());
            return slash == std::string::npos ? std::string("core") : target.substr(0, slash);
        }
        return top.substr(0, top.size() - 1);
    }
    return {};
}

// Every include in the layered folders below `root` that its folder's rule does not allow.
std::vector<std::string> layering_violations(const fs::path& root) {
    // Group 1 is the path between the quotes; includes in angle brackets do not match. Blanks
    // around the hash sign are accepted. The backslash before the last quote keeps the closing
    // parenthesis and quote from ending the raw string too early, and the regex still reads it as
    // a plain quote.
    static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<std::string> violations;
    for (const auto& [folder, allowed] : allowed_includes()) {
        fs::path dir = root / folder;
        // A missing folder is skipped, so a test can build a tree with just the folders it needs.
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            auto extension = entry.path().extension().string();
            if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
            std::ifstream in(entry.path());
            std::string line;
            // The counter steps in the loop header, so lines skipped by continue are still counted
            // and the number stays that of the line in the file.
            for (int number = 1; std::getline(in, line); ++number) {
                std::smatch match;
                if (!std::regex_search(line, match, include_line)) continue;
                std::string target = match[1].str();
                // A bare name is a file of the same folder.
                if (target.find('/') == std::string::npos) continue;
                std::string included = included_folder(target);
                // An empty folder means the header is not recognised as the project's own, which
                // the layering does not restrict.
                if (included.empty() || allowed.count(included)) continue;
                // The last test compares this text word for word, so a change to the wording has
                // to be made there too.
                violations.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(number) +
                                     ": includes \"" + target + "\", but " + folder + " may not include " + included);
            }
        }
    }
    return violations;
}

// Every project header a file reaches through its includes, itself left out.
std::set<std::string> reached_headers(const fs::path& root, const std::string& file) {
    static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::set<std::string> reached;
    std::vector<std::string> pending = {file};
    // A work list replaces recursion: each file taken from it adds the headers it names, until
    // nothing new turns up.
    while (!pending.empty()) {
        const std::string current = pending.back();
        pending.pop_back();
        std::ifstream in(root / current);
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, match, include_line)) continue;
            const std::string target = match[1];
            // Targets outside the known folders, or with no file at that path below the root, are
            // neither recorded nor followed, so the walk stays inside the tree.
            if (included_folder(target).empty() || !fs::exists(root / target)) continue;
            // insert reports true only the first time, so each header is queued once and headers
            // that include each other cannot keep the loop going.
            if (reached.insert(target).second) pending.push_back(target);
        }
    }
    return reached;
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the scan reads it.
    std::ofstream(path) << text;
}

TEST(Layering, ProjectSourcesIncludeOnlyAllowedFolders) {
    auto violations = layering_violations(VEYRA_SOURCE_DIR);
    // The violations are joined into one message, so a single failing run shows the whole list.
    std::string report;
    for (const auto& violation : violations) report += violation + "\n";
    EXPECT_TRUE(violations.empty()) << report;
}

// The analysis interfaces name the store's connection and the alerter only by declaration: a file that
// includes the processor or the pattern cache must not compile the pool, libpq, the alerter or HTTP.
TEST(Layering, AnalysisInterfacesStayLight) {
    const std::set<std::string> heavy = {"core/store/database.h", "core/store/pg_connection.h",
                                         "core/alerting/telegram_alerter.h", "core/base/http_client.h",
                                         "core/analysis/audit_xml_reader.h"};
    for (const std::string header : {"core/analysis/audit_processor.h", "core/analysis/ransomware_cache.h",
                                     "core/analysis/audit_reader.h", "core/analysis/threat_rules.h"}) {
        const std::set<std::string> reached = reached_headers(VEYRA_SOURCE_DIR, header);
        // Guards the checks below: if the walk found nothing, they would pass without having
        // tested anything. Each of the listed headers must therefore go on reaching this one, or
        // another known header has to take its place.
        EXPECT_TRUE(reached.count("core/store/audit_event.h")) << header << ": the walk must follow includes";
        for (const auto& name : heavy) EXPECT_FALSE(reached.count(name)) << header << " reaches " << name;
    }
}

TEST(Layering, UpwardAndSidewaysIncludesAreNamedWithFileAndLine) {
    // The tree mixes allowed and forbidden includes, so the test also fails when a permitted one
    // is reported. The included files need not exist, because the check looks at the text of the
    // include line and not at its target.
    veyra::testing::TempDir tree;
    write_file(tree.path() / "core/base/config.h",
               "#pragma once\n#include <string>\n#include \"core/store/database.h\"\n");
    // Only the third line breaks a rule: the first is a bare name in the same folder, and the
    // second goes down to core/base.
    write_file(tree.path() / "core/store/database.cpp",
               "#include \"database.h\"\n#include \"core/base/config.h\"\n#include \"core/analysis/x.h\"\n");
    write_file(tree.path() / "core/mounts/mount_manager.cpp", "#include \"core/alerting/telegram_alerter.h\"\n");
    // Both includes are allowed for core/analysis, so this file must not appear in the expected
    // set.
    write_file(tree.path() / "core/analysis/reader.cpp",
               "#include \"core/store/database.h\"\n#include \"core/alerting/telegram_alerter.h\"\n");
    // The blanks before and after the hash sign check that the pattern accepts an indented
    // directive.
    write_file(tree.path() / "core/patterns/updater.cpp", "  #  include \"daemon/monitor.h\"\n");
    write_file(tree.path() / "daemon/monitor.cpp", "#include \"core/patterns/u.h\"\n#include \"tools/discovery.h\"\n");
    write_file(tree.path() / "tools/patctl.cpp", "#include \"core/mounts/m.h\"\n#include \"daemon/monitor.h\"\n");

    auto violations = layering_violations(tree.path());
    // Directory iteration has no guaranteed order, so the results are compared as sets.
    std::set<std::string> found(violations.begin(), violations.end());
    std::set<std::string> expected = {
        "core/base/config.h:3: includes \"core/store/database.h\", but core/base may not include core/store",
        "core/store/database.cpp:3: includes \"core/analysis/x.h\", but core/store may not include core/analysis",
        "core/mounts/mount_manager.cpp:1: includes \"core/alerting/telegram_alerter.h\", but core/mounts may not "
        "include core/alerting",
        "core/patterns/updater.cpp:1: includes \"daemon/monitor.h\", but core/patterns may not include daemon",
        "daemon/monitor.cpp:2: includes \"tools/discovery.h\", but daemon may not include tools",
        "tools/patctl.cpp:2: includes \"daemon/monitor.h\", but tools may not include daemon",
    };
    EXPECT_EQ(found, expected);
}

}  // namespace
