// veyrad as a real process whose shutdown meets threads that cannot end: a mount command that hangs
// in the health thread, and an update check inside database work while the server does not answer.
// The process must be gone within the stop bound, whatever the threads do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/veyrad_process.h"
#include "programs/audit_log_writer.h"
#include "support/pattern_list_stand_in.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestDatabase;
using testing::VeyradProcess;

// The longest a stop may wait for its thread, and what a loaded machine may add around it.
constexpr long kStopBoundMillis = 5000;
constexpr long kSlackMillis = 1500;

Json quiet_config() {
    Json config = testing::test_config();
    config["processing"] = {{"schedule_interval_seconds", 0.2}};
    config["audit_sources"] = Json::array();
    config["mount_management"] = {{"enabled", false}};
    config["ransomware_auto_update"] = {{"enabled", false}};
    // Without a listener the loop asks the server nothing between cycles, so only the threads under
    // test meet a server that never answers.
    config["monitoring"] = {{"listen", ""}};
    return config;
}

// Milliseconds from the first line holding `from` to the first holding `to`, by the log's own stamps.
std::optional<long> millis_between(const VeyradProcess& daemon, std::string_view from, std::string_view to) {
    std::optional<long> start, end;
    for (const auto& line : daemon.lines()) {
        if (!start && line.find(from) != std::string::npos) start = testing::line_millis(line);
        if (!end && line.find(to) != std::string::npos) end = testing::line_millis(line);
    }
    if (!start || !end) return std::nullopt;
    return (*end - *start + 86'400'000) % 86'400'000;
}

std::optional<pid_t> read_pid(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    return std::nullopt;
}

TEST(VeyradShutdown, AMountCommandHangingInTheHealthThreadHoldsTheExitNoLongerThanOneStop) {
    TestDatabase().reset();
    TempDir dir;
    VeyradProcess daemon(dir);
    // The first mount succeeds, so the health thread starts; the mount it tries when it finds the
    // share gone hangs, and names its process so the test can end it.
    const auto bin = dir / "fake-bin";
    std::filesystem::create_directories(bin);
    const auto state = dir / "sudo-state";
    std::filesystem::create_directories(state);
    const auto sudo = dir.write("fake-bin/sudo", "#!/bin/sh\n"
                                                 "if [ ! -e '" + (state / "mounted").string() + "' ]; then\n"
                                                 "  touch '" + (state / "mounted").string() + "'; exit 0\n"
                                                 "fi\n"
                                                 "echo $$ > '" + (state / "stuck.pid").string() + "'\n"
                                                 "exec sleep 300\n");
    std::filesystem::permissions(sudo, std::filesystem::perms::owner_all);
    daemon.prepend_path(bin);
    const auto target = dir / "mnt" / "nas";
    std::filesystem::create_directories(target);
    // The audit file is there, so the cycle itself never asks for a remount.
    audit_log::write_atomically(target / "audit.xml", audit_log::document(""));
    Json config = quiet_config();
    config["audit_sources"] = {{{"name", "nas"},
                                {"audit_file", "audit.xml"},
                                {"mount", {{"source", "192.0.2.10:/audit"}, {"target", target.string()}}}}};
    config["mount_management"] = {{"enabled", true},
                                  {"base_path", (dir / "mnt").string()},
                                  {"health_check_interval_minutes", 0.005},
                                  {"retry_count", 1},
                                  {"mount_timeout_seconds", 600}};
    daemon.write_config(config);
    ::chmod(daemon.config_path().c_str(), 0600);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("⚠️ nas mount lost - attempting recovery"));
    EXPECT_EQ(daemon.count("⚠️ Configuration file"), 0u);
    std::optional<pid_t> stuck;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         !stuck && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
        stuck = read_pid(state / "stuck.pid");
    ASSERT_TRUE(stuck);
    struct EndStuck {
        pid_t pid;
        ~EndStuck() { ::kill(pid, SIGKILL); }
    } const end_stuck{*stuck};

    daemon.send(SIGTERM);
    ASSERT_TRUE(daemon.wait_for("🏁 Veyra shutdown complete", 30s));
    // Nothing waits for the thread again after the shutdown gave it up.
    ASSERT_EQ(daemon.wait_exit(std::chrono::milliseconds(kStopBoundMillis - 1000)), 0);
    const auto stopping = millis_between(daemon, "🔄 Shutting down Mount Manager...", "🏁 Veyra shutdown complete");
    ASSERT_TRUE(stopping);
    EXPECT_LE(*stopping, kStopBoundMillis + kSlackMillis);
    EXPECT_EQ(daemon.count("🛑 Mount health monitoring stopped"), 1u);
}

// The throwaway cluster's server processes, by the postmaster's pid file and its children.
std::vector<pid_t> server_processes() {
    const auto base = std::filesystem::path(std::getenv("VEYRA_TEST_CONFIG")).parent_path();
    const auto postmaster = read_pid(base / "data" / "postmaster.pid");
    if (!postmaster) return {};
    std::vector<pid_t> pids{*postmaster};
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = testing::read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == *postmaster) pids.push_back(std::stoi(name));
    }
    return pids;
}

// Freezes the server: connections are taken by the kernel and never answered, statements never
// return. Thawed again on destruction, so the tests after this one have their server.
class FrozenServer {
public:
    FrozenServer() : pids_(server_processes()) {
        for (const pid_t pid : pids_) ::kill(pid, SIGSTOP);
    }
    ~FrozenServer() {
        for (const pid_t pid : pids_) ::kill(pid, SIGCONT);
    }
    bool frozen() const { return !pids_.empty(); }

private:
    std::vector<pid_t> pids_;
};

TEST(VeyradShutdown, AnUpdateCheckInsideDatabaseWorkWithTheServerSilentHoldsTheExitNoLongerThanOneStop) {
    TestDatabase().reset();
    TempDir dir;
    testing::PatternListStandIn lists;
    lists.serve("/list.txt", "# list\n# version 1\n# updated today\n# -----\nxq7\n");
    VeyradProcess daemon(dir);
    Json config = quiet_config();
    config["ransomware_auto_update"] = {{"enabled", true},
                                        {"check_interval_minutes", 0.005},
                                        {"max_retries", 1},
                                        {"urls", {lists.url("/list.txt")}}};
    daemon.write_config(config);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("✅ Update completed: 1 new extensions added"));
    std::optional<FrozenServer> server;
    server.emplace();
    ASSERT_TRUE(server->frozen());
    // A check that begins after the freeze stays in database work: the updater's claim is confirmed
    // on its kept session before the download, and, past it, the download's rows are stored. Either
    // way no statement returns; the poll only gives the next check time to begin (0.3 s apart).
    const std::size_t hits = lists.hits("/list.txt");
    (void)lists.wait_for_hits("/list.txt", hits + 1);

    daemon.send(SIGTERM);
    ASSERT_TRUE(daemon.wait_for("🏁 Veyra shutdown complete", 30s));
    ASSERT_EQ(daemon.wait_exit(std::chrono::milliseconds(kStopBoundMillis - 1000)), 0);
    server.reset();
    const auto stopping = millis_between(daemon, "🛑 Stopping auto-update scheduler...", "✅ Auto-update scheduler stopped");
    ASSERT_TRUE(stopping);
    EXPECT_LE(*stopping, kStopBoundMillis + kSlackMillis);
    EXPECT_EQ(daemon.count("✅ Ransomware updater stopped"), 1u);
}

}  // namespace
}  // namespace veyra
