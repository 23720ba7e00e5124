/*
 * Drives the mount manager against real child processes: a shell script named sudo stands in for
 * the host's, and a plain text file stands in for the kernel's mount table. A test writes exit
 * codes and table lines into a temporary directory, calls the manager, and compares the recorded
 * command lines, the "MM" log messages and the status map. MountHost carries the substitution,
 * since its runner sets the children's PATH, its mounts_file names the table and its intervals
 * pace the health thread. The script can append to the table on success, which closes the loop
 * between a mount command and the next look at the table. Whatever depends on the health thread is
 * polled with a deadline instead of being expected after a fixed sleep.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/mounts/mount_manager.h"
#include "core/settings/settings.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;
namespace fs = std::filesystem;

// The predicate is tried before the clock is looked at, so one that turns true during the last
// sleep still counts. The long limit costs time only when a test fails.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Compares whole messages, so a message with a varying tail can't be counted by its beginning; the
// tests look for those with log.contains.
std::size_t count_of(const LogCapture& log, std::string_view message) {
    const auto messages = log.messages("MM");
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

// Linux keeps one entry per thread in /proc/self/task, so the distance to the end iterator is the
// number of live threads in this process.
std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// A missing stat file means the process is gone, and state Z means it is dead but not yet reaped,
// which counts as ended too. The search runs backwards for the last ')' because the command name
// between the parentheses may itself hold spaces or parentheses: in "123 (sleep) S 1" the bracket
// is at 10 and the state at 12.
bool process_ended(const std::string& pid_text) {
    std::ifstream stat("/proc/" + pid_text + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// The script writes pids with echo, and the newline left behind them would otherwise end up inside
// the /proc path.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// A `sudo` first on the children's PATH that records each call's arguments as one line
// ("mount|-t|nfs|SRC|TARGET|") and then does what the test told it: the n-th line of `codes`
// is the n-th call's exit code (the last line repeats), "slow" succeeds after half a second, and
// "hang" starts a grandchild and waits for it. On success it appends `on_success` to the mounts file.
class FakeSudo {
public:
    FakeSudo() {
        fs::create_directories(dir_ / "bin");
        add_program("sudo", R"(#!/bin/sh
state='STATE'
printf '%s|' "$@" >> "$state/calls"; echo >> "$state/calls"
n=$(wc -l < "$state/calls")
code=0
if [ -f "$state/codes" ]; then
  code=$(sed -n "${n}p" "$state/codes"); [ -n "$code" ] || code=$(tail -n 1 "$state/codes")
fi
if [ "$code" = hang ]; then
  echo $$ > "$state/hung"
  sleep 300 &
  echo $! > "$state/grandchild"
  wait
  exit 0
fi
if [ "$code" = slow ]; then sleep 0.5; code=0; fi
[ -f "$state/stderr" ] && cat "$state/stderr" >&2
if [ "$code" = 0 ] && [ -f "$state/on_success" ]; then cat "$state/on_success" >> "$state/mounts"; fi
exit "$code"
)");
        // The table starts with one unrelated line, so it is readable and lists no share of a
        // test. Without a readable table the manager would judge by directory contents instead.
        dir_.write("mounts", "proc /proc proc rw,nosuid 0 0\n");
    }

    // Only the first STATE is replaced by the directory, so a script should name it once and reuse
    // a variable. A script without the word is written as it is. The file is then made executable,
    // without which the runner could not start it by name.
    void add_program(const std::string& name, std::string script) {
        const auto at = script.find("STATE");
        if (at != std::string::npos) script.replace(at, 5, dir_.path().string());
        const auto path = dir_.write("bin/" + name, script);
        fs::permissions(path, fs::perms::owner_all);
    }
    void remove_program(const std::string& name) { fs::remove(dir_ / "bin" / name); }

    const fs::path& dir() const { return dir_.path(); }
    fs::path mounts() const { return dir_ / "mounts"; }
    fs::path path(std::string_view name) const { return dir_ / name; }

    void set_codes(std::string_view codes) { dir_.write("codes", codes); }
    void set_stderr(std::string_view text) { dir_.write("stderr", text); }
    void mount_on_success(std::string_view line) { dir_.write("on_success", line); }
    // Changing the table is how a test loses or regains a share without the manager's doing; a
    // running health thread meets the change in a later pass.
    void set_mounts(std::string_view text) { dir_.write("mounts", text); }
    // This also restarts the codes, since a call's number is the line count of this file.
    void clear_calls() { fs::remove(dir_ / "calls"); }

    // When no call was made the file does not exist, the stream fails to open, and the result is
    // empty.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "calls");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // The defaults suit tests of a single procedure: an hour between checks keeps the health
    // thread from interfering, and a retry wait of zero lets retries follow at once.
    MountHost host(std::chrono::milliseconds interval = 1h, std::chrono::milliseconds retry = 0ms) const {
        ProcessRunnerSettings settings;
        // The script's own tools, such as sed, wc and sleep, come from /usr/bin and /bin, so these
        // stay behind the test's directory, which must come first for the fake sudo to win.
        settings.environment = std::vector<std::string>{"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin"};
        settings.kill_grace = 200ms;
        MountHost host;
        host.runner = std::make_shared<ProcessRunner>(settings);
        host.mounts_file = mounts();
        host.health_check_interval = interval;
        host.retry_interval = retry;
        return host;
    }

private:
    // Script, table and call record all live here, so each test declares its FakeSudo before the
    // managers that use it and it is destroyed after them.
    TempDir dir_;
};

// A mounts-file line for a share at target, the mount point written the way the kernel does.
std::string mounts_line(const std::string& target) {
    // Only the space is escaped: "/mnt/audit share" becomes "/mnt/audit\040share". A target with a
    // tab, newline or backslash would need its own octal escape here.
    std::string field;
    for (const char c : target) {
        if (c == ' ')
            field += "\\040";
        else
            field += c;
    }
    return "server:/export " + field + " nfs rw,relatime 0 0\n";
}

// The share's source contains the name, so a recorded call shows which entry was mounted. The
// audit file is relative and therefore resolves below the target.
Json source_entry(const std::string& name, const fs::path& target, const std::string& type = "nfs") {
    return Json{{"name", name},
                {"enabled", true},
                {"audit_file", "audit/audit.xml"},
                {"mount", {{"source", "server:/" + name}, {"target", target.string()}, {"type", type}}}};
}

// The manager built from a whole document, as the daemon and sharectl build it.
struct DocumentMountManager : MountManager {
    // Settings are loaded while the base class is being built, so a document with a value of the
    // wrong type throws ConfigError and no manager comes into being.
    explicit DocumentMountManager(const Json& document, MountHost host = {})
        : MountManager(load_settings(document).mount_management.get(), load_settings(document).audit_sources.as_read(),
                       std::move(host)) {}
};

// One attempt is the default, so a failing mount runs exactly one command unless a test asks for
// more. Keys in settings replace these defaults.
Json config_of(Json sources, Json settings = Json::object()) {
    Json mount_management = {{"retry_count", 1}, {"mount_timeout_seconds", 20}};
    for (auto& [key, value] : settings.items()) mount_management[key] = value;
    return Json{{"mount_management", mount_management}, {"audit_sources", std::move(sources)}};
}

// No table line is added on success here, so the target never looks mounted and each of the cases
// really runs its command.
TEST(MountCommand, CommandLinesByTypeAndOptions) {
    FakeSudo sudo;
    const auto target = (sudo.dir() / "mnt" / "share").string();
    struct Case {
        std::string type;
        std::optional<std::string> options;
        std::string call;
    };
    // The type is matched without regard to case and smb becomes cifs. A cifs mount with absent or
    // empty options gets guest, while a type such as nfs4 is passed without any -t. The "--" ends
    // the options, so what follows is taken as source and target even when it starts with a dash.
    const std::vector<Case> cases = {
        {"nfs", std::nullopt, "mount|-t|nfs|--|server:/s|" + target + "|"},
        {"NFS", std::nullopt, "mount|-t|nfs|--|server:/s|" + target + "|"},
        {"cifs", std::nullopt, "mount|-t|cifs|-o|guest|--|server:/s|" + target + "|"},
        {"SMB", std::nullopt, "mount|-t|cifs|-o|guest|--|server:/s|" + target + "|"},
        {"nfs4", std::nullopt, "mount|--|server:/s|" + target + "|"},
        {"cifs", "credentials=/etc/veyra/smb.cred,vers=3.0",
         "mount|-t|cifs|-o|credentials=/etc/veyra/smb.cred,vers=3.0|--|server:/s|" + target + "|"},
        {"nfs", "vers=4.1,ro", "mount|-t|nfs|-o|vers=4.1,ro|--|server:/s|" + target + "|"},
        {"nfs4", "ro", "mount|-o|ro|--|server:/s|" + target + "|"},
        {"smb", "", "mount|-t|cifs|-o|guest|--|server:/s|" + target + "|"},
    };
    LogCapture log;
    DocumentMountManager manager(config_of(Json::array(), {{"log_level", "debug"}}), sudo.host());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.options.value_or("(no options)"));
        sudo.clear_calls();
        Json entry = source_entry("s", target, c.type);
        if (c.options) entry["mount"]["options"] = *c.options;
        EXPECT_TRUE(manager._mount_source(AuditSource::read(entry)));
        EXPECT_EQ(sudo.calls(), std::vector<std::string>{c.call});
    }
    EXPECT_TRUE(fs::is_directory(target));
    // The first case creates the directory and the later ones find it there, hence one message
    // against one mount message per case.
    EXPECT_EQ(count_of(log, "📁 Created mount point: " + target), 1u);
    EXPECT_EQ(count_of(log, "🔧 Mounting s: server:/s → " + target), cases.size());
    EXPECT_EQ(count_of(log, "✅ Successfully mounted s"), cases.size());

    // A source that looks like an option stays a path.
    sudo.clear_calls();
    Json entry = source_entry("s", target);
    entry["mount"]["source"] = "--bind";
    EXPECT_TRUE(manager._mount_source(AuditSource::read(entry)));
    EXPECT_EQ(sudo.calls(), std::vector<std::string>{"mount|-t|nfs|--|--bind|" + target + "|"});
}

// retry_count includes the first attempt, so 3 gives two retries, numbered 1/2 and 2/2. The error
// text is logged without its surrounding blanks and newline. The third call writes the same text
// to stderr but succeeds, and the exact list shows that it is then not logged.
TEST(MountProcedure, RetriesWithTheirMessages) {
    FakeSudo sudo;
    sudo.set_codes("32\n32\n0\n");
    sudo.set_stderr("  mount.nfs: access denied by server\n");
    LogCapture log;
    DocumentMountManager manager(config_of(Json::array(), {{"retry_count", 3}}), sudo.host());
    const auto target = sudo.dir() / "share";

    EXPECT_TRUE(manager._mount_source(AuditSource::read(source_entry("svm", target))));
    EXPECT_EQ(sudo.calls().size(), 3u);
    const std::vector<std::string> expected = {
        "🔧 Mounting svm: server:/svm → " + target.string(),
        "⚠️ Mount command failed: mount.nfs: access denied by server",
        "🔄 Retry 1/2 for svm",
        "⚠️ Mount command failed: mount.nfs: access denied by server",
        "🔄 Retry 2/2 for svm",
        "✅ Successfully mounted svm",
    };
    EXPECT_EQ(log.messages("MM"), expected);
}

// The single code 1 repeats for every call. A count of -1 runs no command, like 0, yet the message
// quotes the configured number: "after -1 attempts".
TEST(MountProcedure, GivesUpAfterItsAttemptsAndMakesNoneWithZero) {
    FakeSudo sudo;
    sudo.set_codes("1\n");
    for (const int attempts : {2, 0, -1}) {
        SCOPED_TRACE(attempts);
        sudo.clear_calls();
        LogCapture log;
        DocumentMountManager manager(config_of(Json::array(), {{"retry_count", attempts}}), sudo.host());
        EXPECT_FALSE(manager._mount_source(AuditSource::read(source_entry("svm", sudo.dir() / "share"))));
        EXPECT_EQ(sudo.calls().size(), static_cast<std::size_t>(std::max(attempts, 0)));
        EXPECT_TRUE(log.contains(fmt::format("❌ Failed to mount svm after {} attempts", attempts), "MM"));
    }
}

TEST(MountProcedure, InvalidConfigurationAndMissingSudoAreReportedNotThrown) {
    FakeSudo sudo;
    LogCapture log;
    DocumentMountManager manager(config_of(Json::array()), sudo.host());

    // A missing target and an empty source are treated alike: one message each, a false result and
    // no command.
    Json no_target = source_entry("broken", sudo.dir() / "x");
    no_target["mount"].erase("target");
    EXPECT_FALSE(manager._mount_source(AuditSource::read(no_target)));
    Json empty_source = source_entry("broken", sudo.dir() / "x");
    empty_source["mount"]["source"] = "";
    EXPECT_FALSE(manager._mount_source(AuditSource::read(empty_source)));
    EXPECT_EQ(count_of(log, "❌ Invalid mount configuration for broken"), 2u);
    // No mount map at all: false without a word.
    EXPECT_FALSE(manager._mount_source(AuditSource::read(Json{{"name", "plain"}, {"mount", Json::object()}})));
    EXPECT_EQ(log.messages("MM").size(), 2u);
    EXPECT_TRUE(sudo.calls().empty());

    // The host's own sudo must not be found either: the PATH holds only the test's programs.
    sudo.remove_program("sudo");
    // This runner's PATH leaves out /usr/bin and /bin, so starting sudo fails with the system's
    // "No such file" error. That counts as a failed attempt and is logged, not thrown.
    MountHost bare = sudo.host();
    ProcessRunnerSettings settings;
    settings.environment = std::vector<std::string>{"PATH=" + (sudo.dir() / "bin").string()};
    bare.runner = std::make_shared<ProcessRunner>(settings);
    DocumentMountManager without_sudo(config_of(Json::array()), bare);
    EXPECT_FALSE(without_sudo._mount_source(AuditSource::read(source_entry("svm", sudo.dir() / "share"))));
    EXPECT_TRUE(log.contains("⚠️ Mount attempt failed: cannot start sudo: No such file or directory", "MM"));
    EXPECT_TRUE(log.contains("❌ Failed to mount svm after 1 attempts", "MM"));

    // A mount point that cannot be made (below a file) fails the procedure with its exception line.
    const auto file = sudo.dir() / "a-file";
    std::ofstream(file) << "x";
    EXPECT_FALSE(manager._mount_source(AuditSource::read(source_entry("svm", file / "share"))));
    EXPECT_TRUE(log.contains("❌ Exception mounting svm: ", "MM"));
}

// The script's shell starts a sleep of 300 seconds and waits for it, so ending the shell alone
// would leave the sleep running. Both pids are checked, and polled for, because a killed process
// may take a moment to disappear or become a zombie.
TEST(MountProcedure, AHangingCommandIsKilledWithItsChildrenAtTheTimeOut) {
    FakeSudo sudo;
    sudo.set_codes("hang\n");
    LogCapture log;
    DocumentMountManager manager(config_of(Json::array(), {{"mount_timeout_seconds", 0.5}}), sudo.host());
    EXPECT_FALSE(manager._mount_source(AuditSource::read(source_entry("svm", sudo.dir() / "share"))));
    EXPECT_TRUE(log.contains("⚠️ Mount command timed out after 0.5s", "MM"));
    const auto hung = trimmed(testing::read_file(sudo.path("hung")));
    const auto grandchild = trimmed(testing::read_file(sudo.path("grandchild")));
    ASSERT_FALSE(hung.empty());
    ASSERT_FALSE(grandchild.empty());
    EXPECT_TRUE(eventually([&] { return process_ended(hung) && process_ended(grandchild); }));
}

// The table writes space, tab, newline and backslash as \040, \011, \012 and \134. The comparison
// is made on the decoded mount point as a whole: "/mnt/audit" does not match "/mnt/audit2", the
// still encoded spelling matches nothing, trailing slashes are ignored, and the source and type
// fields do not count. A line without fields is passed over.
TEST(MountedTest, ComparesTheDecodedMountPointField) {
    FakeSudo sudo;
    sudo.set_mounts(
        "server:/a /mnt/audit2 nfs rw 0 0\n"
        "server:/b /mnt/audit\\040share nfs rw 0 0\n"
        "server:/c /mnt/tab\\011and\\012line\\134slash cifs rw 0 0\n"
        "server:/d /srv/data nfs rw 0 0\n"
        "malformed-line-without-fields\n");
    DocumentMountManager manager(config_of(Json::array()), sudo.host());
    struct Case {
        std::string mount_point;
        bool mounted;
    };
    for (const auto& c :
         {Case{"/mnt/audit2", true}, Case{"/mnt/audit", false}, Case{"/mnt", false}, Case{"/mnt/audit share", true},
          Case{"/mnt/audit\\040share", false}, Case{"/mnt/tab\tand\nline\\slash", true}, Case{"/srv/data/", true},
          Case{"/srv/data//", true}, Case{"server:/d", false}, Case{"nfs", false}, Case{"", false}}) {
        EXPECT_EQ(manager._is_mounted(c.mount_point), c.mounted) << c.mount_point;
    }
    // An escape needs three digits, so the trailing "\04" stays as it is. Decoding is a single
    // pass: \134 yields a backslash, and the "\040" formed with the digits after it is not decoded
    // again.
    EXPECT_EQ(decode_mount_field("a\\040b\\04"), "a b\\04");
    EXPECT_EQ(decode_mount_field("\\134040"), "\\040");
}

// The fallback answers true only for an existing directory that holds something; an empty one, an
// absent one and a regular file all count as not mounted.
TEST(MountedTest, WithoutAReadableMountsFileANonEmptyDirectoryCounts) {
    FakeSudo sudo;
    MountHost host = sudo.host();
    host.mounts_file = sudo.dir() / "no-such-mounts";
    DocumentMountManager manager(config_of(Json::array()), host);
    fs::create_directories(sudo.dir() / "full");
    std::ofstream(sudo.dir() / "full" / "file") << "x";
    fs::create_directories(sudo.dir() / "empty");
    EXPECT_TRUE(manager._is_mounted((sudo.dir() / "full").string()));
    EXPECT_FALSE(manager._is_mounted((sudo.dir() / "empty").string()));
    EXPECT_FALSE(manager._is_mounted((sudo.dir() / "absent").string()));
    EXPECT_FALSE(manager._is_mounted((sudo.dir() / "full" / "file").string()));
}

TEST(MountProcedure, AnAlreadyMountedShareRunsNoCommand) {
    FakeSudo sudo;
    const auto spaced = sudo.dir() / "audit share";
    const auto shorter = sudo.dir() / "audit";
    // Neither line is for "audit" itself: one decodes to "audit share" and the other reads
    // "audit2". Both begin with its path, so a prefix comparison would take it for mounted.
    sudo.set_mounts(mounts_line(spaced.string()) + mounts_line(shorter.string() + "2"));
    LogCapture log;
    DocumentMountManager manager(config_of(Json::array()), sudo.host());

    EXPECT_TRUE(manager._mount_source(AuditSource::read(source_entry("spaced", spaced))));
    EXPECT_TRUE(log.contains("✅ spaced already mounted at " + spaced.string(), "MM"));
    EXPECT_TRUE(sudo.calls().empty());

    // Only a longer path is mounted: this one is not, so the command runs.
    EXPECT_TRUE(manager._mount_source(AuditSource::read(source_entry("short", shorter))));
    EXPECT_EQ(sudo.calls().size(), 1u);
}

// An absolute audit file is kept, and a relative one is put below the target: "/mnt/svm/" with
// "./a//b/./c.xml" gives "/mnt/svm/a/b/c.xml". Single dots and doubled slashes vanish, but ".."
// stays. Without a usable target the path is returned as configured, and without an audit file the
// result is empty. A mount with only a target still resolves.
TEST(MountAuditPath, ResolvesBelowTheMountTarget) {
    DocumentMountManager manager(Json::object());
    struct Case {
        Json entry;
        std::string path;
    };
    const Json mount = {{"source", "s:/v"}, {"target", "/mnt/svm/"}};
    const std::vector<Case> cases = {
        {{{"audit_file", "/data/audit.xml"}, {"mount", mount}}, "/data/audit.xml"},
        {{{"audit_file", "audit/audit_svm.xml"}, {"mount", mount}}, "/mnt/svm/audit/audit_svm.xml"},
        {{{"audit_file", "./a//b/./c.xml"}, {"mount", mount}}, "/mnt/svm/a/b/c.xml"},
        {{{"audit_file", "../up/c.xml"}, {"mount", mount}}, "/mnt/svm/../up/c.xml"},
        {{{"audit_file", "audit/a.xml"}}, "audit/a.xml"},
        {{{"audit_file", "audit/a.xml"}, {"mount", Json::object()}}, "audit/a.xml"},
        {{{"audit_file", "audit/a.xml"}, {"mount", {{"source", "s:/v"}, {"target", ""}}}}, "audit/a.xml"},
        {{{"audit_file", ""}, {"mount", mount}}, ""},
        {{{"mount", mount}}, ""},
        {{{"audit_file", "a.xml"}, {"mount", {{"target", "relative/dir"}}}}, "relative/dir/a.xml"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manager.get_full_audit_path(AuditSource::read(c.entry)), c.path) << c.entry.dump();
    }
    // The edges of joining: the root adds no second slash, and two single dots leave "." rather
    // than an empty path.
    EXPECT_EQ(join_mount_path("/", "x"), "/x");
    EXPECT_EQ(join_mount_path(".", "."), ".");
}

TEST(MountInitialize, MountsTheManagedSourcesAndCountsThem) {
    FakeSudo sudo;
    const auto good = sudo.dir() / "good";
    sudo.set_codes("0\n1\n");  // the first command succeeds, every later one fails
    // Each successful call adds this line, so good is found in the table by the second
    // initialize() below.
    sudo.mount_on_success(mounts_line(good.string()));
    // A `which` that fails: only a warning, the mounts are attempted all the same.
    sudo.add_program("which", "#!/bin/sh\nexit 1\n");
    // The order matters, because codes go by call number: good takes the first code and bad the
    // second. The disabled entry and the one without a mount are not managed, which is why the
    // summary reads 1/2.
    Json sources = Json::array({source_entry("good", good), source_entry("bad", sudo.dir() / "bad"),
                                source_entry("off", sudo.dir() / "off"),
                                Json{{"name", "plain"}, {"audit_file", "/var/log/a.xml"}}});
    sources[2]["enabled"] = false;
    const auto base = sudo.dir() / "base" / "deeper";
    LogCapture log;
    DocumentMountManager manager(config_of(sources, {{"base_path", base.string()}}), sudo.host());

    ASSERT_TRUE(manager.initialize());
    EXPECT_TRUE(fs::is_directory(base));
    EXPECT_TRUE(log.contains("📁 Created base directory: " + base.string(), "MM"));
    EXPECT_TRUE(log.contains("⚠️ Limited mount permissions - will attempt read-only operations", "MM"));
    EXPECT_TRUE(log.contains("📊 Mount initialization: 1/2 sources mounted", "MM"));
    EXPECT_TRUE(log.contains("🔍 Started mount health monitoring (interval: 3600s)", "MM"));
    EXPECT_EQ(sudo.calls().size(), 2u);

    const auto status = manager.get_mount_status();
    ASSERT_EQ(status.size(), 2u);
    // Entries keep the configured order; a map sorted by name would put bad first.
    EXPECT_EQ(status.begin()->first, "good");
    EXPECT_EQ(std::next(status.begin())->first, "bad");
    const MountStatus* entry = status.find("good");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->mounted);
    EXPECT_EQ(entry->mount_point, good.string());
    EXPECT_EQ(entry->source, "server:/good");
    // Accessibility is found out by the health thread, and with an hour between its checks it has
    // not looked yet, so the value is absent rather than false.
    EXPECT_FALSE(entry->accessible.has_value());
    EXPECT_FALSE(status.find("bad")->mounted);
    EXPECT_EQ(status.find("off"), nullptr);

    // A second call does not start a second thread.
    log.clear();
    // The log was emptied before this call, so a start message found now could only come from it.
    // With good still mounted, the missing message is not due to a lack of mounted shares.
    ASSERT_TRUE(manager.initialize());
    EXPECT_FALSE(log.contains("🔍 Started mount health monitoring", "MM"));
    EXPECT_TRUE(manager.stop_monitoring());
}

// The base directory cannot be made below a regular file, yet initialize() still returns true and
// tries both mounts. Both sources keep a status entry although neither is mounted and no thread
// watches them.
TEST(MountInitialize, NoHealthThreadWhenEveryMountFails) {
    FakeSudo sudo;
    sudo.set_codes("1\n");
    const auto file = sudo.dir() / "a-file";
    std::ofstream(file) << "x";
    LogCapture log;
    DocumentMountManager manager(
        config_of(Json::array({source_entry("a", sudo.dir() / "a"), source_entry("b", sudo.dir() / "b")}),
                  {{"base_path", (file / "base").string()}}),
        sudo.host());
    ASSERT_TRUE(manager.initialize());
    EXPECT_TRUE(log.contains("❌ Failed to create base directory " + (file / "base").string() + ": ", "MM"));
    EXPECT_TRUE(log.contains("📊 Mount initialization: 0/2 sources mounted", "MM"));
    EXPECT_FALSE(log.contains("🔍 Started mount health monitoring", "MM"));
    EXPECT_EQ(manager.get_mount_status().size(), 2u);
}

// Having nothing to manage counts as success in both forms: switched off, which logs a single line
// and runs no command, and switched on with no source that has a mount.
TEST(MountInitialize, DisabledOrWithoutSources) {
    FakeSudo sudo;
    {
        LogCapture log;
        DocumentMountManager manager(config_of(Json::array({source_entry("a", sudo.dir() / "a")}), {{"enabled", false}}),
                             sudo.host());
        EXPECT_TRUE(manager.initialize());
        EXPECT_EQ(log.messages("MM"), std::vector<std::string>{"🔇 Mount management disabled"});
        EXPECT_TRUE(manager.get_mount_status().empty());
        EXPECT_TRUE(sudo.calls().empty());
    }
    {
        LogCapture log;
        DocumentMountManager manager(config_of(Json::array({Json{{"name", "plain"}, {"audit_file", "/a.xml"}}}),
                                       {{"base_path", sudo.dir().string()}}),
                             sudo.host());
        EXPECT_TRUE(manager.initialize());
        EXPECT_TRUE(log.contains("📋 No mount sources configured", "MM"));
        EXPECT_TRUE(manager.get_mount_status().empty());
    }
}

// Intervals are configured in minutes, fractions allowed: 0.5 becomes 30 seconds. Text where a
// number belongs is refused instead of being replaced by the default. None of these managers is
// initialized, so no thread starts.
TEST(MountSettings, DefaultsAndConfiguredValues) {
    const DocumentMountManager defaults(Json::object());
    EXPECT_EQ(defaults.health_check_interval(), 300s);
    EXPECT_EQ(defaults.retry_interval(), 60s);
    const DocumentMountManager configured(
        Json{{"mount_management", {{"health_check_interval_minutes", 2}, {"retry_interval_minutes", 0.5}}}});
    EXPECT_EQ(configured.health_check_interval(), 120s);
    EXPECT_EQ(configured.retry_interval(), 30s);
    EXPECT_THROW(DocumentMountManager(Json{{"mount_management", {{"retry_count", "three"}}}}), ConfigError);
}

TEST(MountHealthThread, LossIsLoggedOnceRecoveryTriedOnceAndRecoveryLoggedOnce) {
    FakeSudo sudo;
    const auto target = sudo.dir() / "share";
    fs::create_directories(target / "audit");
    std::ofstream(target / "audit" / "audit.xml") << "<Events/>";
    // The share is listed before start-up, so initialize() runs no command and the failing code
    // set next is first used by the recovery attempt.
    sudo.set_mounts(mounts_line(target.string()));
    sudo.set_codes("1\n");
    LogCapture log;
    DocumentMountManager manager(config_of(Json::array({source_entry("svm", target)})), sudo.host(30ms));
    ASSERT_TRUE(manager.initialize());
    ASSERT_TRUE(sudo.calls().empty());  // found mounted at start-up

    const auto path = (target / "audit" / "audit.xml").string();
    // An absent value means no check has been made yet, so its arrival shows that the health
    // thread has finished a first pass.
    ASSERT_TRUE(eventually([&] { return manager.get_mount_status().find("svm")->accessible.has_value(); }));
    auto status = *manager.get_mount_status().find("svm");
    EXPECT_TRUE(status.mounted);
    EXPECT_EQ(status.accessible, true);
    EXPECT_EQ(status.full_audit_path, path);

    // The directory and its audit file are still there, but the table is readable, so it alone
    // decides and the share counts as lost.
    sudo.set_mounts("");
    ASSERT_TRUE(eventually([&] { return log.contains("❌ Failed to mount svm after 1 attempts", "MM"); }));
    // Let several more passes go by: they record the state but stay silent.
    const auto seen = manager.get_mount_status().find("svm")->last_check;
    // The last check moves on with the passes; 100'000 microseconds is about three intervals of 30
    // ms. A recovery attempt or warning repeated in each pass would show up in the counts below.
    ASSERT_TRUE(
        eventually([&] { return manager.get_mount_status().find("svm")->last_check.micros - seen.micros > 100'000; }));
    EXPECT_EQ(count_of(log, "⚠️ svm mount lost - attempting recovery"), 1u);
    EXPECT_EQ(sudo.calls().size(), 1u);
    EXPECT_FALSE(manager.get_mount_status().find("svm")->mounted);

    // The share comes back through the table alone, so the thread has to notice a mount that none
    // of its own commands made.
    sudo.set_mounts(mounts_line(target.string()));
    ASSERT_TRUE(eventually([&] { return log.contains("✅ svm mount recovered", "MM"); }));
    const auto recovered = manager.get_mount_status().find("svm")->last_check;
    ASSERT_TRUE(eventually(
        [&] { return manager.get_mount_status().find("svm")->last_check.micros - recovered.micros > 100'000; }));
    EXPECT_EQ(count_of(log, "✅ svm mount recovered"), 1u);
    EXPECT_TRUE(manager.get_mount_status().find("svm")->mounted);

    manager.shutdown();
    const std::vector<std::string> tail = {"🔄 Shutting down Mount Manager...", "🛑 Mount health monitoring stopped",
                                           "✅ Mount Manager shutdown complete"};
    const auto messages = log.messages("MM");
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()), tail);
}

// The name must match exactly, case included, and of two entries with one name the first is used.
// A disabled source can still be remounted by hand. The status map stays empty because
// initialize() was never called.
TEST(MountRemount, MountsTheFirstSourceOfThatNameEnabledOrNot) {
    FakeSudo sudo;
    Json sources = Json::array({source_entry("dup", sudo.dir() / "first"), source_entry("dup", sudo.dir() / "second"),
                                source_entry("off", sudo.dir() / "off")});
    sources[2]["enabled"] = false;
    DocumentMountManager manager(config_of(sources), sudo.host());

    EXPECT_TRUE(manager.remount_source("dup"));
    EXPECT_TRUE(manager.remount_source("off"));
    EXPECT_FALSE(manager.remount_source("not-there"));
    EXPECT_FALSE(manager.remount_source("DUP"));
    const std::vector<std::string> expected = {"mount|-t|nfs|--|server:/dup|" + (sudo.dir() / "first").string() + "|",
                                               "mount|-t|nfs|--|server:/off|" + (sudo.dir() / "off").string() + "|"};
    EXPECT_EQ(sudo.calls(), expected);
    EXPECT_TRUE(manager.get_mount_status().empty());
}

TEST(MountRemount, TwoProceduresForOneShareNeverRunAtOnce) {
    FakeSudo sudo;
    const auto target = sudo.dir() / "share";
    // The half second keeps one procedure inside its command while the other starts. If both could
    // run, both would look at the table before the first had added its line, and two calls would
    // be recorded.
    sudo.set_codes("slow\n");
    sudo.mount_on_success(mounts_line(target.string()));
    LogCapture log;
    DocumentMountManager manager(config_of(Json::array({source_entry("svm", target)})), sudo.host());
    std::vector<std::thread> threads;
    // Integers rather than bools: std::vector<bool> packs its elements into shared words, so two
    // threads writing neighbours would race. The start value -1 differs from both outcomes.
    std::vector<int> results(2, -1);
    for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { results[i] = manager.remount_source("svm"); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(results, (std::vector<int>{1, 1}));
    EXPECT_EQ(sudo.calls().size(), 1u);
    EXPECT_EQ(count_of(log, "✅ svm already mounted at " + target.string()), 1u);
}

TEST(MountHealthThread, StopDuringARetryWaitEndsTheThreadAtOnce) {
    FakeSudo sudo;
    const auto target = sudo.dir() / "share";
    sudo.set_mounts(mounts_line(target.string()));
    sudo.set_codes("1\n");
    LogCapture log;
    // With an hour between attempts, the thread is certain to be waiting once the retry message
    // appears. The generous stop_wait lets the elapsed time tell a woken thread from a stop that
    // ran out its limit.
    MountHost host = sudo.host(30ms, 1h);
    host.stop_wait = 60s;
    DocumentMountManager manager(config_of(Json::array({source_entry("svm", target)}), {{"retry_count", 3}}), host);
    ASSERT_TRUE(manager.initialize());
    sudo.set_mounts("");
    ASSERT_TRUE(eventually([&] { return log.contains("🔄 Retry 1/2 for svm", "MM"); }));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager.stop_monitoring());
    // Far below both the hour of the retry wait and the minute the stop would wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(log.contains("🛑 Mount health monitoring stopped", "MM"));
    // The interrupted procedure makes no second attempt and does not report giving up.
    EXPECT_EQ(sudo.calls().size(), 1u);
    EXPECT_FALSE(log.contains("❌ Failed to mount svm", "MM"));
}

TEST(MountHealthThread, AThreadStuckInAMountCommandOutlivesTheManagerSafely) {
    FakeSudo sudo;
    const auto target = sudo.dir() / "share";
    sudo.set_mounts(mounts_line(target.string()));
    sudo.set_codes("hang\n");
    LogCapture log;
    // A first thread makes the runtime start any helper thread of its own (ThreadSanitizer does),
    // so that the count below holds only the test's threads.
    std::thread([] {}).join();
    const auto threads_before = thread_count();
    {
        MountHost host = sudo.host(30ms);
        // The stop may wait 0.2 seconds while the command is allowed 3, so stop_monitoring()
        // returns false with the thread still busy. The stop message is logged all the same.
        host.stop_wait = 200ms;
        DocumentMountManager manager(config_of(Json::array({source_entry("svm", target)}), {{"mount_timeout_seconds", 3}}),
                             host);
        ASSERT_TRUE(manager.initialize());
        sudo.set_mounts("");
        // The script writes this file as its last step before waiting, so its presence shows that
        // the thread is now held by a hanging command.
        ASSERT_TRUE(eventually([&] { return fs::exists(sudo.path("grandchild")); }));

        EXPECT_FALSE(manager.stop_monitoring());
        EXPECT_TRUE(log.contains("🛑 Mount health monitoring stopped", "MM"));
        // Destroyed here while its thread still waits for the command.
    }
    // This message is logged after the manager was destroyed, so the thread must not depend on the
    // manager's own members. The log and the fake sudo are declared outside the block and are
    // still alive. The thread count falling back to its earlier value then shows that the thread
    // has ended.
    ASSERT_TRUE(eventually([&] { return log.contains("⚠️ Mount command timed out after 3s", "MM"); }));
    EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }));
    EXPECT_TRUE(process_ended(trimmed(testing::read_file(sudo.path("grandchild")))));
    EXPECT_EQ(sudo.calls().size(), 1u);
}

}  // namespace
}  // namespace veyra
