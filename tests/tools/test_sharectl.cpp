// sharectl run as a process, with a fake `sudo` first on PATH recording the mount commands.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/base/json_text.h"
#include "support/child_process.h"
#include "support/ontap_stand_in.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using veyra::Json;
using veyra::testing::ChildOptions;
using veyra::testing::ChildResult;
using veyra::testing::read_file;
using veyra::testing::run_child;
using veyra::testing::TempDir;
using veyra::testing::write_script;

namespace {

using Lines = std::vector<std::string>;
// The line expected under each report heading. The parentheses matter: with braces the string
// would be made of two characters, the one with code 50 and '='.
const std::string kRule(50, '=');

// Runs sharectl with a configuration of the test's choice and checks its output and the commands
// it hands to sudo. The scripts in dir/bin replace sudo and which through PATH, so no real mount
// takes place. They and the tests talk through files in dir: sudo.log collects the calls, and the
// presence of sudo.fails makes them fail. GoogleTest builds the fixture anew for each test, so
// neither file carries over.
class Sharectl : public ::testing::Test {
protected:
    // Members are initialised before the constructor body runs, so dir is ready although it is
    // declared last. The fake sudo writes its log line before it looks for sudo.fails, so failed
    // attempts are counted too. "$*" joins the arguments with spaces, which makes one line per
    // call as long as no argument holds a line break.
    Sharectl() {
        // `sudo` records its arguments and succeeds unless the test says otherwise; `which` always
        // finds `mount`, so the permission probe does not depend on the host.
        write_script(dir / "bin/sudo", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir / "sudo.log").string() +
                                           "'\nif [ -f '" + (dir / "sudo.fails").string() +
                                           "' ]; then echo 'mount.nfs: access denied by server' >&2; exit 32; fi\n"
                                           "exit 0\n");
        write_script(dir / "bin/which", "#!/bin/sh\necho /usr/bin/mount\n");
    }

    ChildResult run(const Json& config, std::vector<std::string> args) {
        const auto path = dir.write("config/config.json", config.dump());
        // Goes in front of the caller's arguments so that theirs stay last. The usage test passes
        // a bare "--mount", which lacks a value only because nothing follows it.
        args.insert(args.begin(), {"--config-path", path.string()});
        ChildOptions options;
        // The directory with the fake scripts comes first, so they win over the host's own
        // programs. The old PATH follows so that other commands can still be found.
        options.environment = {{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")}};
        return run_child(VEYRA_SHARECTL_PROGRAM, args, options);
    }

    // Gives the logged calls in the order they were made. The log is only appended to, so the
    // count covers the runs of the test so far and not just the last one.
    Lines sudo_calls() const { return veyra::testing::split_lines(read_file(dir / "sudo.log")); }

    TempDir dir;
};

}  // namespace

TEST_F(Sharectl, ShowsTheMountSettingsWithTheirDefaults) {
    // Mixes set, odd and absent values. Absent ones show their defaults, such as 5 minutes, 3
    // retries and 30 seconds; 0.5 keeps its fraction; an explicit null prints as None instead of a
    // default; and the string "false" counts as YES because it is not the boolean false.
    const auto result = run(Json{{"mount_management",
                                  {{"enabled", false},
                                   {"base_path", "/srv/audit"},
                                   {"retry_interval_minutes", 0.5},
                                   {"log_level", nullptr},
                                   {"cleanup_on_shutdown", "false"}}}},
                            {"--config"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out_lines(),
              (Lines{"⚙️ MOUNT MANAGEMENT CONFIGURATION", kRule, "Enabled: ❌ NO", "Base Path: /srv/audit",
                     "Health Check Interval: 5 minutes", "Retry Count: 3", "Retry Interval: 0.5 minutes",
                     "Mount Timeout: 30 seconds", "Create Directories: ✅ YES", "Cleanup on Shutdown: ✅ YES",
                     "Log Level: None"}));
}

TEST_F(Sharectl, ListsEverySourceEnabledOrNot) {
    // The three sources go from complete to nearly empty. "/mnt/svm/" and "audit/audit_svm.xml"
    // join without a doubled slash, a source without an audit file has an empty full path, and one
    // without a mount block uses its audit file as the full path. The "ü" checks that upper-casing
    // goes beyond ASCII.
    const Json config = {{"mount_management", {{"retry_count", 2}}},
                         {"audit_sources",
                          {{{"name", "svm_nfs"},
                            {"type", "ontap"},
                            {"audit_file", "audit/audit_svm.xml"},
                            {"mount", {{"source", "192.0.2.10:/audit"}, {"target", "/mnt/svm/"}}}},
                           {{"name", "zürich-cifs"}, {"enabled", false}, {"mount", {{"type", "cifs"}}}},
                           {{"audit_file", "/var/log/local.xml"}}}}};
    const auto result = run(config, {"--list"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out_lines(), (Lines{"📋 CONFIGURED AUDIT SOURCES",
                                         kRule,
                                         "📁 Base Mount Path: /mnt",
                                         "🔧 Mount Management: ✅ ENABLED",
                                         "🔍 Health Check Interval: 5 minutes",
                                         "🔄 Retry Count: 2",
                                         "⏱️ Retry Interval: 1 minutes",
                                         "",
                                         "1. SVM_NFS",
                                         "   Type: ontap",
                                         "   Enabled: ✅ YES",
                                         "   Audit File: audit/audit_svm.xml",
                                         "   Full Path: /mnt/svm/audit/audit_svm.xml",
                                         "   Mount Source: 192.0.2.10:/audit",
                                         "   Mount Target: /mnt/svm/",
                                         "   Mount Type: nfs",
                                         "",
                                         "2. ZÜRICH-CIFS",
                                         "   Type: unknown",
                                         "   Enabled: ❌ NO",
                                         "   Audit File: not configured",
                                         "   Full Path: ",
                                         "   Mount Source: not configured",
                                         "   Mount Target: not configured",
                                         "   Mount Type: cifs",
                                         "",
                                         "3. UNKNOWN",
                                         "   Type: unknown",
                                         "   Enabled: ✅ YES",
                                         "   Audit File: /var/log/local.xml",
                                         "   Full Path: /var/log/local.xml",
                                         "   Mount: ❌ NOT CONFIGURED"}));

    // With an empty list the report ends after the heading and skips the block of mount settings.
    const auto none = run(Json{{"audit_sources", Json::array()}}, {"--list"});
    EXPECT_EQ(none.out_lines(), (Lines{"📋 CONFIGURED AUDIT SOURCES", kRule, "❌ No audit sources configured"}));
}

TEST_F(Sharectl, CheckReportsMountsAndAuditFiles) {
    // "/" is a mount point on every host; the audit file below it lies in the test's directory.
    const fs::path audit = dir / "share/audit.xml";
    fs::create_directories(audit.parent_path());
    {
        // The inner scope closes the stream, so the 1,234,567 bytes are on disk before the child
        // reads the size. A size of that length also shows the grouping by commas.
        std::ofstream out(audit, std::ios::binary);
        out << std::string(1'234'567, 'x');
    }
    // Only the path is formed; the directory is not created. The source that uses it must
    // therefore show as neither mounted nor accessible.
    const fs::path unmounted = dir / "unmounted";
    // relative_path() drops the leading slash, so joining with the target "/" gives the full path
    // again: "tmp/t/share/audit.xml" becomes "/tmp/t/share/audit.xml". The last two sources, one
    // disabled and one without a mount block, must not appear in the report.
    const Json config = {{"audit_sources",
                          {{{"name", "root_share"},
                            {"audit_file", audit.relative_path().string()},
                            {"mount", {{"source", "srv:/a"}, {"target", "/"}}}},
                           {{"name", "lost"},
                            {"audit_file", "missing.xml"},
                            {"mount", {{"source", "srv:/b"}, {"target", unmounted.string()}}}},
                           {{"name", "off"}, {"enabled", false}, {"mount", {{"source", "srv:/c"}, {"target", "/"}}}},
                           {{"name", "local"}, {"audit_file", "/var/log/x.xml"}}}}};
    // Checking the modification time's text needs the file's own time, read as the tool reads it.
    const auto result = run(config, {"--list", "--check"});  // only the check runs
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const Lines lines = result.out_lines();
    // Twelve lines up to the modification time plus eight for LOST make 20, which leaves no room
    // for the sources "off" and "local". Stopping here also keeps the iterator ranges below inside
    // the output.
    ASSERT_EQ(lines.size(), 20u) << result.out;
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 11),
              (Lines{"🔍 MOUNT STATUS CHECK", kRule, "", "📂 ROOT_SHARE", "   Source: srv:/a", "   Target: /",
                     "   Audit File: " + audit.relative_path().string(), "   Full Path: " + audit.string(),
                     "   Mounted: ✅ YES", "   Accessible: ✅ YES", "   File Size: 1,234,567 bytes"}));
    // The time differs from run to run, so only its first two digits and the total length are
    // checked.
    EXPECT_EQ(lines[11].rfind("   Modified: 20", 0), 0u) << lines[11];
    EXPECT_EQ(lines[11].size(), std::string("   Modified: YYYY-MM-DD HH:MM:SS").size());
    EXPECT_EQ(
        Lines(lines.begin() + 12, lines.end()),
        (Lines{"", "📂 LOST", "   Source: srv:/b", "   Target: " + unmounted.string(), "   Audit File: missing.xml",
               "   Full Path: " + (unmounted / "missing.xml").string(), "   Mounted: ❌ NO", "   Accessible: ❌ NO"}));
    // The fake sudo creates its log on the first call, so a missing file means that there was no
    // call.
    EXPECT_FALSE(fs::exists(dir / "sudo.log")) << "a check mounts nothing";
}

TEST_F(Sharectl, MountsEverySourceThroughSudo) {
    // The first source names no type and is mounted as nfs. The second says "SMB", which has to
    // reach the command as cifs with the guest option. The disabled third one is neither mounted
    // nor counted, hence 2/2.
    const Json config = {
        {"mount_management", {{"base_path", (dir / "base").string()}}},
        {"audit_sources",
         {{{"name", "svm_nfs"}, {"mount", {{"source", "192.0.2.10:/audit"}, {"target", (dir / "m/nfs").string()}}}},
          {{"name", "svm_cifs"},
           {"mount", {{"source", "//192.0.2.11/audit"}, {"target", (dir / "m/cifs").string()}, {"type", "SMB"}}}},
          {{"name", "skipped"}, {"enabled", false}, {"mount", {{"source", "x:/y"}, {"target", "/z"}}}}}}};
    const auto result = run(config, {"--mount-all"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out_lines(),
              (Lines{"🔧 MOUNTING ALL SOURCES", kRule, "", "📊 Mount Results: 2/2 sources mounted",
                     "   ✅ svm_nfs: " + (dir / "m/nfs").string(), "   ✅ svm_cifs: " + (dir / "m/cifs").string()}));
    // The "--" ends the options, so mount takes the source and target after it as plain operands
    // even if one begins with a dash.
    EXPECT_EQ(sudo_calls(), (Lines{"mount -t nfs -- 192.0.2.10:/audit " + (dir / "m/nfs").string(),
                                   "mount -t cifs -o guest -- //192.0.2.11/audit " + (dir / "m/cifs").string()}));
    // The test only names this directory in base_path and does not create it, so the run must have
    // done so.
    EXPECT_TRUE(fs::is_directory(dir / "base"));

    // Switching off mount management leaves nothing to mount, so the totals are 0/0 even though
    // two sources are enabled. The log still holds the two calls from the first run, and the count
    // of 2 shows that none was added.
    Json disabled = config;
    disabled["mount_management"]["enabled"] = false;
    const auto off = run(disabled, {"--mount-all"});
    EXPECT_EQ(off.out_lines(), (Lines{"🔧 MOUNTING ALL SOURCES", kRule, "", "📊 Mount Results: 0/0 sources mounted"}));
    EXPECT_EQ(sudo_calls().size(), 2u);
}

TEST_F(Sharectl, MountsOneSourceByName) {
    const std::string target = (dir / "m/one").string();
    // Two attempts with an interval of 0 let the failing case below retry without a wait. The
    // sources "off" and "bare" are both disabled and differ in whether they have a mount block.
    const Json config = {
        {"mount_management", {{"enabled", false}, {"retry_count", 2}, {"retry_interval_minutes", 0}}},
        {"audit_sources",
         {{{"name", "one"}, {"mount", {{"source", "srv:/one"}, {"target", target}}}},
          {{"name", "off"}, {"enabled", false}, {"mount", {{"source", "srv:/off"}, {"target", target}}}},
          {{"name", "bare"}, {"enabled", false}}}}};

    const auto mounted = run(config, {"--mount", "one"});  // whatever mount_management.enabled says
    EXPECT_EQ(mounted.out_lines(), (Lines{"🔧 MOUNTING SOURCE: one", kRule, "📂 Source: srv:/one", "📂 Target: " + target,
                                          "✅ Successfully mounted one"}));
    EXPECT_EQ(sudo_calls(), (Lines{"mount -t nfs -- srv:/one " + target}));

    // The order of the checks shows in these answers. "bare" is disabled as well but gets the
    // message about the missing mount block, so that check comes before the one for enabled. "One"
    // is not found because names are compared with their case.
    EXPECT_EQ(run(config, {"--mount", "off"}).out_lines().back(), "⚠️ Source off is disabled");
    EXPECT_EQ(run(config, {"--mount", "bare"}).out_lines().back(), "❌ No mount configuration for bare");
    EXPECT_EQ(run(config, {"--mount", "One"}).out_lines().back(), "❌ Source 'One' not found in configuration");

    // From here on the fake sudo prints its error and exits with 32. The file has to be written
    // after the successful mount above.
    dir.write("sudo.fails", "");
    const auto failed = run(config, {"--mount", "one"});
    EXPECT_EQ(failed.exit_code, 0);
    EXPECT_EQ(failed.out_lines().back(), "❌ Failed to mount one");
    // One warning for each of the two attempts, then the summary with their number. The exit code
    // stays 0, so the failure shows only in the output.
    EXPECT_EQ(failed.err_lines(), (Lines{"⚠️ Mount command failed: mount.nfs: access denied by server",
                                         "⚠️ Mount command failed: mount.nfs: access denied by server",
                                         "❌ Failed to mount one after 2 attempts"}));
    // One successful mount and two failed attempts make three. The runs for "off", "bare" and
    // "One" ended before they reached sudo.
    EXPECT_EQ(sudo_calls().size(), 3u);
}

TEST_F(Sharectl, HelpNeedsAConfigurationAndUsageErrorsExitTwo) {
    // An empty object is enough as a configuration. Without an action the tool prints its help,
    // but it loads the file first, as the broken file below shows: that run names no action either
    // and exits 1 instead of printing help.
    const auto help = run(Json::object(), {});
    EXPECT_EQ(help.exit_code, 0);
    const Lines lines = help.out_lines();
    // Guards lines[2] and the step back by eight from the end.
    ASSERT_GT(lines.size(), 8u);
    EXPECT_EQ(lines[0],
              "usage: sharectl [-h] [--check] [--mount-all] [--mount SOURCE] [--list] [--config] "
              "[--config-path CONFIG_PATH] [--test-response SOURCE]");
    EXPECT_EQ(lines[2], "Halvane v04 - Mount Management CLI");
    EXPECT_EQ(Lines(lines.end() - 8, lines.end()),
              (Lines{"", "Examples:", "  ./sharectl --check              # Check all mount status",
                     "  ./sharectl --mount-all          # Mount all sources",
                     "  ./sharectl --mount svm_nfs      # Mount specific source",
                     "  ./sharectl --list               # List all sources",
                     "  ./sharectl --config             # Show configuration",
                     "  ./sharectl --config-path /path/to/config.json  # Use specific config.json"}));
    // Compared with the complete help text from the run without arguments, so an empty source name
    // must take the same path as no action at all.
    EXPECT_EQ(run(Json::object(), {"--mount", ""}).out, help.out) << "an empty name selects nothing";

    // Stored in its own directory and passed directly, because run() takes a Json value and this
    // text ends inside an object. Only the start of the message is checked, as the rest describes
    // the parse error.
    const auto broken_path = dir.write("broken/config.json", "{\"mount_management\": {");
    const auto broken = run_child(VEYRA_SHARECTL_PROGRAM, {"--config-path", broken_path.string()});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_EQ(broken.out.rfind("❌ Failed to load config: ", 0), 0u) << broken.out;

    const auto missing = run_child(VEYRA_SHARECTL_PROGRAM, {"--config-path", (dir / "nowhere/config.json").string()});
    EXPECT_EQ(missing.exit_code, 1);

    // An option without its value, an unknown option and an unexpected argument. Each is run with
    // a configuration that loads, so the exit code 2 comes from the arguments and not from the
    // file.
    for (const Lines& args : {Lines{"--mount"}, Lines{"--bogus"}, Lines{"extra"}}) {
        const auto result = run(Json::object(), args);
        EXPECT_EQ(result.exit_code, 2) << args[0];
        EXPECT_EQ(result.err.rfind("usage: sharectl [-h] [--check]", 0), 0u) << result.err;
        // The line break before the program name makes sure that the error stands on its own line
        // after the usage text.
        EXPECT_NE(result.err.find("\nsharectl: error: "), std::string::npos) << result.err;
    }
}

TEST_F(Sharectl, TestResponseChecksTheCredentialsAndEachVolumeAndCreatesNothing) {
    veyra::testing::OntapStandIn ontap("veyra-snap", "S3cr=t pass");
    ontap.add_volume("svm 1", "vol_a", "0a0a0a0a-0000-4000-8000-00000000000a");
    const auto credentials = veyra::testing::write_credentials(dir, "veyra-snap", "S3cr=t pass");
    const auto config = [&](const Json& volumes, const fs::path& credentials_file) {
        return Json{{"response",
                     {{"ontap",
                       {{"url", ontap.url()},
                        {"credentials_file", credentials_file.string()},
                        {"ca_file", ontap.ca_file().string()}}}}},
                    {"audit_sources", {{{"name", "fas1"}, {"response", {{"svm", "svm 1"}, {"volumes", volumes}}}}}}};
    };

    const auto ready = run(config({"vol_a"}, credentials), {"--test-response", "fas1"});
    EXPECT_EQ(ready.exit_code, 0) << ready.err;
    EXPECT_EQ(ready.out_lines(),
              (Lines{"📸 SNAPSHOT RESPONSE TEST: fas1", kRule, "🌐 ONTAP: " + ontap.url(), "🔒 TLS verified: ✅ YES",
                     "🔑 Credentials: " + credentials.string() + " (user veyra-snap)", "🗄️ SVM: svm 1",
                     "   ✅ vol_a: uuid 0a0a0a0a-0000-4000-8000-00000000000a",
                     "✅ 1/1 volumes found; nothing was created"}));

    const auto missing = run(config({"vol_a", "vol_z"}, credentials), {"--test-response", "fas1"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.out.find("   ❌ vol_z: volume lookup: no volume vol_z on SVM svm 1\n"), std::string::npos)
        << missing.out;
    EXPECT_NE(missing.out.find("❌ 1/2 volumes found"), std::string::npos);

    // Group read access alone makes the tool refuse the file, although its contents are still
    // correct. The change stays in place, so runs that need working credentials have to come
    // before it.
    fs::permissions(credentials, fs::perms::group_read, fs::perm_options::add);
    const auto open = run(config({"vol_a"}, credentials), {"--test-response", "fas1"});
    EXPECT_EQ(open.exit_code, 1);
    EXPECT_NE(open.out.find("❌ Credentials: credentials file"), std::string::npos) << open.out;

    // The credentials file is still readable by the group here, yet the message is about the
    // source, so the missing response section is reported first.
    const auto unknown = run(config({"vol_a"}, credentials), {"--test-response", "fas9"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.out.find("❌ Source 'fas9' has no response section"), std::string::npos);

    // Counted after the last run, so it covers the requests of all four. A test of the response
    // must not send a POST, the method that would create a snapshot.
    EXPECT_EQ(ontap.count("POST", "/"), 0u);
    // The password must not show up when the volumes are found, when one is missing or when the
    // credentials file is refused. The user name may, as the first report prints it.
    for (const auto& output : {ready.out, ready.err, missing.out, missing.err, open.out})
        EXPECT_EQ(output.find("S3cr=t pass"), std::string::npos);
}
