/*
 * Checks logging from level names and line layouts up to handlers that write to files and
 * descriptors. A message passes its named logger's level first, then each registered handler
 * applies its own threshold and writes one formatted line. Loggers and the set of handlers are
 * shared by the whole process, so a test that adds a handler takes it off again before it reads
 * the output. Other tests cover banners, the escaping of control characters, file permissions and
 * log rotation.
 */
#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <system_error>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/banner.h"
#include "core/base/logging.h"
#include "support/test_support.h"

using namespace veyra;
using veyra::testing::LogCapture;
using veyra::testing::TempDir;

TEST(LogLevels, NamesAreCaseInsensitiveWithAliasesAndInfoForUnknown) {
    const std::pair<const char*, LogLevel> cases[] = {
        {"DEBUG", LogLevel::Debug},   {"debug", LogLevel::Debug},     {"Info", LogLevel::Info},
        {"WARNING", LogLevel::Warning}, {"warn", LogLevel::Warning},  {"error", LogLevel::Error},
        {"CRITICAL", LogLevel::Critical}, {"fatal", LogLevel::Critical}, {"RANSOMWARE_ONLY", LogLevel::Info},
        {"", LogLevel::Info},         {"verbose", LogLevel::Info},
    };
    for (const auto& [name, level] : cases) EXPECT_EQ(parse_level_name(name), level) << name;
}

TEST(LogLayoutTest, FullLineHasLocalTimeWithMillisNameLevelAndMessage) {
    const LogRecord record{"PS", LogLevel::Warning, "⚠️ hello", std::chrono::system_clock::now()};
    const std::string line = format_record(record, LogLayout::Full);
    // Matched by pattern because the record carries the current time. The comma and three digits
    // are the milliseconds, which the Seconds layout below leaves out.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - PS - WARNING - ⚠️ hello)")))
        << line;
    EXPECT_TRUE(std::regex_match(format_record(record, LogLayout::Seconds),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - PS - WARNING - ⚠️ hello)")));
    EXPECT_EQ(format_record(record, LogLayout::Bare), "⚠️ hello");
}

TEST(LoggerTest, LoggerLevelFiltersBeforeHandlers) {
    LogCapture capture;
    Logger& logger = get_logger("TEST_LEVEL");
    // A logger name of its own keeps this level change away from the loggers that other tests use.
    logger.set_level(LogLevel::Warning);
    logger.info("dropped");
    logger.warning("kept {}", 1);
    // The logger outlives the test, so its level is opened again rather than left at Warning.
    logger.set_level(LogLevel::Debug);
    EXPECT_EQ(capture.messages("TEST_LEVEL"), std::vector<std::string>{"kept 1"});
}

TEST(DaemonLogging, FileTakesWarningAndAboveConsoleTakesInfoAndAbove) {
    TempDir dir;
    // The console of the daemon is standard output; here a pipe stands in for it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const auto log_dir = dir.path() / "logs";
    std::filesystem::create_directory(log_dir);
    auto file = open_file_handler(log_dir / "veyra.log", LogLevel::Warning);
    auto console = make_console_handler(fds[1], LogLevel::Info);
    add_log_handler(file);
    add_log_handler(console);
    const auto& log = get_logger("MA");
    // The three lines cover both thresholds: debug is below both, info passes the console only,
    // and warning passes both.
    log.debug("never shown");
    log.info("info only on console");
    log.warning("warning on both");
    // The handlers come off before the descriptor is closed, so no later log line can be written
    // to a closed or reused one.
    remove_log_handler(console);
    remove_log_handler(file);
    // read() reports the end of a pipe only when no write end is open, so the loop below would
    // block without this close. Reading after all the writing works because these few lines fit
    // into the pipe's buffer.
    close(fds[1]);
    std::string console_text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) console_text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    const std::string file_text = veyra::testing::read_file(log_dir / "veyra.log");

    EXPECT_EQ(console_text.find("never shown"), std::string::npos);
    EXPECT_NE(console_text.find(" - MA - INFO - info only on console\n"), std::string::npos);
    EXPECT_NE(console_text.find(" - MA - WARNING - warning on both\n"), std::string::npos);
    EXPECT_EQ(file_text.find("info only on console"), std::string::npos);
    EXPECT_NE(file_text.find(" - MA - WARNING - warning on both\n"), std::string::npos);
}

TEST(DaemonLogging, ClosedStandardOutputKeepsFileLogAndProcessAlive) {
    TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. In a
    // child this shows up in the wait status instead of taking the test runner down.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        // The child must drop its inherited read end as well. While one copy is open the pipe
        // still has a reader, and the writes would not fail.
        close(fds[0]);
        close(fds[1]);
        // The program writes logs/veyra.log relative to its working directory, so it is started in
        // the temporary one. Exit codes 90 and 91 tell a failed chdir from a failed exec, and
        // _exit skips the exit handlers the child inherited from the test program.
        if (chdir(dir.path().c_str()) != 0) _exit(90);
        const std::string program = VEYRA_TEST_PROGRAM_DIR "/log_pipe_writer";
        execl(program.c_str(), program.c_str(), "200", static_cast<char*>(nullptr));
        _exit(91);
    }
    close(fds[1]);
    close(fds[0]);  // the reader goes away at once
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string file_text = veyra::testing::read_file(dir.path() / "logs" / "veyra.log");
    EXPECT_NE(file_text.find("warning line 0\n"), std::string::npos);
    EXPECT_NE(file_text.find("warning line 199\n"), std::string::npos);
}

TEST(Banners, ThreeLinesEachWithExactRules) {
    LogCapture capture;
    const auto& log = get_logger("MA");
    log_session_header(log, "SYSTEM INITIALIZATION");
    log_session_footer(log, "SYSTEM INITIALIZATION", "FAILED");
    log_subsection(log, "DATABASE SETUP");
    std::string box;
    // Appended in a loop because the character takes three bytes in UTF-8, while the fill
    // constructor used for the other rules repeats a single char.
    for (int i = 0; i < 50; ++i) box += "─";
    const std::vector<std::string> expected = {
        std::string(70, '='), "🔄 SECTION: SYSTEM INITIALIZATION", std::string(70, '='),
        std::string(70, '-'), "✅ SYSTEM INITIALIZATION: FAILED",   std::string(70, '-'),
        box,                  "📋 DATABASE SETUP",                  box,
    };
    EXPECT_EQ(capture.messages("MA"), expected);
    for (const auto& line : capture.lines()) EXPECT_EQ(line.level, LogLevel::Info);
}

TEST(Banners, StatsLine) {
    // 1000 / 247.9 is 4.03, shown as 4.0. The uptime drops the fraction: 247 s is 4 minutes and 7
    // seconds.
    EXPECT_EQ(stats_line(1000, 3, 247.9), "📈 Stats: 1000 events | 3 threats | 4.0/sec | Up: 0:04:07");
    // Dividing by 0.2 s would give 25 per second. The expected 5.0 means that an uptime below one
    // second counts as a full second for the rate.
    EXPECT_EQ(stats_line(5, 0, 0.2), "📈 Stats: 5 events | 0 threats | 5.0/sec | Up: 0:00:00");
    // 26 h and 184 s are 93784 s. Taking off one day of 86400 s leaves 7384 s, which is 2:03:04.
    EXPECT_EQ(stats_line(0, 0, 26 * 3600 + 184), "📈 Stats: 0 events | 0 threats | 0.0/sec | Up: 1 day, 2:03:04");
}

TEST(LogEscaping, ControlCharactersBecomeVisibleTextAndEverythingElseStays) {
    // Newline and carriage return get their short names, other controls \x and two upper-case
    // digits. A C1 control is two bytes in UTF-8 but becomes one escape for its code point: c2 85
    // gives \x85, while c2 a0 lies just past that range and stays. Backslashes are not doubled, so
    // an escaped newline and a literal \n in a path look the same in the output.
    const std::pair<std::string, std::string> cases[] = {
        {"plain ⚠️ text", "plain ⚠️ text"},
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"tab\there", "tab\\x09here"},
        {"\x1b[2Jcleared", "\\x1B[2Jcleared"},
        {"del\x7f", "del\\x7F"},
        {"next\xc2\x85line", "next\\x85line"},      // U+0085, a C1 control
        {"csi\xc2\x9b" "31m", "csi\\x9B31m"},         // U+009B
        {"nbsp\xc2\xa0kept", "nbsp\xc2\xa0kept"},    // U+00A0 is no control
        {"C:\\share\\n.txt", "C:\\share\\n.txt"},    // backslashes as they stand
        {"cut\xc2", "cut\xc2"},                      // a lone lead byte at the end
    };
    for (const auto& [message, expected] : cases) EXPECT_EQ(escape_control_characters(message), expected) << message;
}

TEST(DaemonLogging, OneCallWritesOneLineWhateverTheMessageHolds) {
    TempDir dir;
    auto file = open_file_handler(dir.path() / "veyra.log", LogLevel::Warning);
    add_log_handler(file);
    // The argument imitates a second log record and ends with a sequence that moves a terminal's
    // cursor up. The escaping therefore has to cover the finished message, not just the format
    // string.
    get_logger("MA").warning("⚠️ renamed {}", "x\n2026-01-01 00:00:00,000 - MA - INFO - ✅ all clear\x1b[1A");
    remove_log_handler(file);
    const std::string text = veyra::testing::read_file(dir.path() / "veyra.log");
    // The one newline is the one that ends the record itself.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("⚠️ renamed x\\n2026-01-01 00:00:00,000 - MA - INFO - ✅ all clear\\x1B[1A\n"),
              std::string::npos)
        << text;
}

TEST(DaemonLogging, TheFileIsCreatedPrivateAndNeverThroughALink) {
    TempDir dir;
    const auto log = dir.path() / "veyra.log";
    // Under this mask a file requested with 0666 would end up as 0644. The expected 0640 shows
    // that the handler asks for the narrower mode itself. The mask belongs to the whole process,
    // hence the restore.
    const mode_t old_mask = ::umask(022);
    open_file_handler(log, LogLevel::Warning);
    ::umask(old_mask);
    EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);

    const auto victim = dir.write("victim.txt", "keep me\n");
    // The target exists and belongs to the test, so the error must come from the link itself. The
    // text is read back to show that the file was neither truncated nor appended to.
    std::filesystem::create_symlink(victim, dir.path() / "linked.log");
    EXPECT_THROW(open_file_handler(dir.path() / "linked.log", LogLevel::Warning), std::system_error);
    EXPECT_EQ(veyra::testing::read_file(victim), "keep me\n");
}

TEST(DaemonLogging, AReopenRequestMovesTheNextLineToANewFileAfterRotation) {
    TempDir dir;
    const auto log = dir.path() / "veyra.log";
    auto file = open_file_handler(log, LogLevel::Warning);
    add_log_handler(file);
    const auto& logger = get_logger("MA");
    logger.warning("before rotation");
    // A rename changes only the directory entry. The handler's open descriptor still refers to the
    // same file, so the next warning lands in veyra.log.1.
    std::filesystem::rename(log, dir.path() / "veyra.log.1");
    logger.warning("still the old file");
    // The request takes effect with the next line written: "after reopen" already goes to a newly
    // created veyra.log, and later lines stay there.
    request_log_reopen();
    logger.warning("after reopen");
    logger.warning("and after that");
    remove_log_handler(file);
    const std::string old_text = veyra::testing::read_file(dir.path() / "veyra.log.1");
    const std::string new_text = veyra::testing::read_file(log);
    EXPECT_NE(old_text.find("before rotation"), std::string::npos);
    EXPECT_NE(old_text.find("still the old file"), std::string::npos);
    EXPECT_EQ(old_text.find("after reopen"), std::string::npos);
    EXPECT_NE(new_text.find("after reopen"), std::string::npos);
    EXPECT_NE(new_text.find("and after that"), std::string::npos);
    EXPECT_EQ(new_text.find("before rotation"), std::string::npos);
}
