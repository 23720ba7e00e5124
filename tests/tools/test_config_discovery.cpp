// How the tools find config/config.json: by --config-path, or upward from their own executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/test_support.h"
#include "tools/config_discovery.h"

namespace fs = std::filesystem;
using veyra::testing::ChildOptions;
using veyra::testing::run_child;
using veyra::testing::TempDir;
using veyra::tools::ConfigLocation;
using veyra::tools::ConfigNotFound;
using veyra::tools::locate_config;

namespace {

// A configuration that alertctl's status report shows back, so a run proves which file was read.
constexpr const char* kMarkedConfig = R"({"alerting": {"telegram": {"alert_levels": ["found-it"]}}})";

// Unwraps a successful lookup. A failed one is recorded as a test failure and answered with an
// empty location, so the remaining checks still run. The reference points into the argument: when
// that is a temporary, the result must be used or copied within the same statement.
const ConfigLocation& found(const veyra::tools::ConfigLookup& lookup) {
    if (const auto* missing = std::get_if<ConfigNotFound>(&lookup)) ADD_FAILURE() << missing->message;
    // Static, so that the returned reference stays valid after the function ends.
    static const ConfigLocation none;
    const auto* location = std::get_if<ConfigLocation>(&lookup);
    return location ? *location : none;
}

// The counterpart of found(). If the lookup succeeded, the bracketed path is returned instead; it
// cannot equal an expected error message, so the comparison fails and prints which file was found.
std::string not_found(const veyra::tools::ConfigLookup& lookup) {
    const auto* missing = std::get_if<ConfigNotFound>(&lookup);
    return missing ? missing->message : "(found " + std::get<ConfigLocation>(lookup).config_path.string() + ")";
}

// The bin directory lies six levels below the test's directory: one step up is p5, five steps up
// is p1, and six steps up is the test's directory itself.
fs::path deep_directory(const TempDir& dir) {
    const fs::path deep = dir / "p1/p2/p3/p4/p5/bin";
    fs::create_directories(deep);
    return deep;
}

}  // namespace

TEST(UpwardSearch, TestsTheStartDirectoryAndItsFiveNearestAncestors) {
    // Levels above the start directory where the configuration lies, and whether the search finds it.
    const struct {
        // Zero means the configuration lies in the start directory itself.
        int levels_up;
        bool found;
    } cases[] = {{0, true}, {1, true}, {3, true}, {5, true}, {6, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("config " + std::to_string(c.levels_up) + " levels up");
        // A new directory for each case, or the configuration written by an earlier case would be
        // found first.
        TempDir dir;
        const fs::path start = deep_directory(dir);
        fs::path root = start;
        // With levels_up at 3 the loop goes from bin through p5 and p4 to p3, so the file is
        // written to p1/p2/p3/config/config.json.
        for (int i = 0; i < c.levels_up; ++i) root = root.parent_path();
        dir.write(fs::relative(root / "config/config.json", dir.path()).string(), "{}");

        // The nullopt means that no path was named. The start directory is passed in, which lets
        // the search be tested without starting a program.
        const auto lookup = locate_config(std::nullopt, start);
        if (c.found) {
            EXPECT_EQ(found(lookup).project_root, root);
            EXPECT_EQ(found(lookup).config_path, root / "config" / "config.json");
        } else {
            // From bin the last directory tested is p1, so a configuration directly in the test's
            // directory is one level too high.
            EXPECT_EQ(not_found(lookup), "❌ config/config.json not found in parent directories.");
        }
    }
}

TEST(UpwardSearch, AcceptsAnyDirectoryEntryAndRunsForAnEmptyPathOption) {
    TempDir dir;
    fs::create_directories(dir / "app/bin");
    fs::create_directories(dir / "app/config/config.json");  // a directory: the loader refuses it later
    // An empty string counts as no path at all. The search therefore starts in app/bin and finds
    // the entry one level up.
    const auto lookup = locate_config(std::string(), dir / "app/bin");
    EXPECT_EQ(found(lookup).project_root, dir / "app");
}

TEST(NamedConfigPath, ResolvesNamesAndPicksTheProjectRoot) {
    TempDir dir;
    dir.write("srv/config/config.json", "{}");
    dir.write("srv/conf/config.json", "{}");
    dir.write("srv/settings.json", "{}");
    fs::create_directories(dir / "links");
    // One link keeps the required name and points at a real config.json; the other points at a
    // file whose own name is wrong.
    fs::create_symlink(dir / "srv/conf/config.json", dir / "links/config.json");
    fs::create_symlink(dir / "srv/settings.json", dir / "links/renamed.json");

    // The lookup returns resolved paths, so the expected ones must be resolved too, in case the
    // temporary directory is itself reached through a link.
    const fs::path real = fs::canonical(dir.path());
    // Copied by value, because the lookup is a temporary that is gone after this statement.
    const ConfigLocation in_config = found(locate_config((dir / "srv/config/config.json").string()));
    EXPECT_EQ(in_config.config_path, real / "srv/config/config.json");
    // A file in a directory named config belongs to the parent of that directory. In any other
    // directory, as with srv/conf below, the directory itself is the root.
    EXPECT_EQ(in_config.project_root, real / "srv");
    EXPECT_EQ(found(locate_config((dir / "srv/conf/config.json").string())).project_root, real / "srv/conf");
    // The path is reduced to srv/conf/config.json before the root is chosen, so the "config" it
    // passes through does not count.
    EXPECT_EQ(found(locate_config((dir / "srv/config/../conf/./config.json").string())).project_root,
              real / "srv/conf");
    // A link is judged by what it points at.
    EXPECT_EQ(found(locate_config((dir / "links/config.json").string())).config_path, real / "srv/conf/config.json");
    // The message names settings.json and not renamed.json: the name is checked after the link has
    // been followed.
    EXPECT_EQ(not_found(locate_config((dir / "links/renamed.json").string())),
              "❌ Config file must be named 'config.json' (got: settings.json)");
    EXPECT_EQ(not_found(locate_config((dir / "srv/settings.json").string())),
              "❌ Config file must be named 'config.json' (got: settings.json)");
    // The missing file is still reported by its full path, so resolving a path must not require
    // that its last parts exist.
    EXPECT_EQ(not_found(locate_config((dir / "srv/missing/config.json").string())),
              "❌ Config file not found: " + (real / "srv/missing/config.json").string());
}

// The programs themselves: alertctl stands for all four, since they share the discovery.
class ToolDiscovery : public ::testing::Test {
protected:
    // A copy of the program placed deep in the test's directory, so the search climbs a tree of the test's own.
    fs::path installed_copy(const fs::path& directory) {
        fs::create_directories(directory);
        const fs::path copy = directory / "alertctl";
        // It has to be a copy: a link would be followed to its target, as a later test shows, and
        // the search would start beside the built program. copy_file refuses to overwrite, so call
        // this once per directory.
        fs::copy_file(VEYRA_ALERTCTL_PROGRAM, copy);
        return copy;
    }

    TempDir dir;
};

TEST_F(ToolDiscovery, FindsTheConfigurationFiveLevelsUpButNotSix) {
    // The program sits in p1/p2/p3/p4/p5/bin, which puts p1/config exactly five levels above it.
    const fs::path program = installed_copy(deep_directory(dir));
    dir.write("p1/config/config.json", kMarkedConfig);
    const auto five_up = run_child(program, {"status"});
    EXPECT_EQ(five_up.exit_code, 0) << five_up.err;
    EXPECT_NE(five_up.out.find("Alert Levels: found-it\n"), std::string::npos) << five_up.out;

    // Moving the directory keeps the same file but puts it six levels up, so distance is all that
    // changes between the two runs.
    fs::rename(dir / "p1/config", dir / "config");
    const auto six_up = run_child(program, {"status"});
    EXPECT_EQ(six_up.exit_code, 1);
    // The message goes to standard output and standard error stays empty;
    // CacheCheckProgramLookupAndFailures in the patctl tests depends on the same habit in
    // patprobe.
    EXPECT_EQ(six_up.out, "❌ config/config.json not found in parent directories.\n");
    EXPECT_EQ(six_up.err, "");
}

TEST_F(ToolDiscovery, SearchesFromTheTargetOfASymbolicLinkToTheProgram) {
    const fs::path program = installed_copy(dir / "app/bin");
    dir.write("app/config/config.json", kMarkedConfig);
    fs::create_directories(dir / "elsewhere");
    // Nothing was written beside or above the link within the test's tree, so the marker can
    // appear only if the search starts in app/bin.
    fs::create_symlink(program, dir / "elsewhere/alertctl");

    const auto result = run_child(dir / "elsewhere/alertctl", {"status"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Alert Levels: found-it\n"), std::string::npos) << result.out;
}

TEST_F(ToolDiscovery, ConfigPathOptionCases) {
    const fs::path program = installed_copy(dir / "app/bin");
    dir.write("app/config/config.json", kMarkedConfig);
    dir.write("work/settings.json", "{}");
    dir.write("home/etc/config/config.json", kMarkedConfig);
    // The expected message below is built from this path, and the program prints a resolved one.
    const fs::path work = fs::canonical(dir / "work");
    ChildOptions options;
    options.working_directory = work;
    options.environment = {{"HOME", (dir / "home").string()}};

    // The directory "sub" does not exist, yet "sub/.." cancels out and leaves nowhere/config.json
    // under the working directory.
    const auto relative_missing =
        run_child(program, {"--config-path", "sub/../nowhere/config.json", "status"}, options);
    EXPECT_EQ(relative_missing.exit_code, 1);
    EXPECT_EQ(relative_missing.out, "❌ Config file not found: " + (work / "nowhere/config.json").string() + "\n");

    // The file exists in the working directory but has the wrong name. A named path that fails is
    // final: the program does not fall back to the search, which would have found
    // app/config/config.json.
    const auto wrong_name = run_child(program, {"--config-path", "settings.json", "status"}, options);
    EXPECT_EQ(wrong_name.exit_code, 1);
    EXPECT_EQ(wrong_name.out, "❌ Config file must be named 'config.json' (got: settings.json)\n");

    // With HOME set above, the path means home/etc/config/config.json in the test's directory.
    const auto tilde = run_child(program, {"--config-path", "~/etc/config/config.json", "status"}, options);
    EXPECT_EQ(tilde.exit_code, 0) << tilde.out;
    EXPECT_NE(tilde.out.find("Alert Levels: found-it\n"), std::string::npos);

    // An empty value means no value: the upward search finds app/config/config.json.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--config-path", "", "status"},
                                                 std::vector<std::string>{"--config-path=", "status"}}) {
        const auto empty = run_child(program, args, options);
        EXPECT_EQ(empty.exit_code, 0) << empty.out << empty.err;
        EXPECT_NE(empty.out.find("Alert Levels: found-it\n"), std::string::npos);
    }
}
