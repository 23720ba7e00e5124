// Feeds an ONTAP audit log that grows while veyrad reads it: ordinary work by a few users, then
// one user renaming many files to a ransomware extension. Used by scripts/demo.
//   audit_feeder AUDIT_FILE [ORDINARY_SECONDS] [RENAMED_FILES]
// The events written so far are kept in AUDIT_FILE.events, so a second run carries on after them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "audit_log_writer.h"

namespace {

namespace audit_log = veyra::audit_log;
using namespace std::chrono_literals;

// Keeps the events written so far in memory and in a side file next to the log. Adding an event
// doesn't touch the log itself, so a reader sees new events once publish() has run.
class GrowingLog {
public:
    explicit GrowingLog(std::filesystem::path path) : path_(std::move(path)), body_path_(path_.string() + ".events") {
        // On a first run the side file can't be opened, nothing is read, and body_ stays empty.
        std::ifstream in(body_path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        body_ = text.str();
        // Resumes the numbering: with three stored events handle_ ends at 3 and the next add()
        // uses 4. Stepping at by one keeps find from returning the same match forever.
        for (std::size_t at = 0; (at = body_.find("<Event>", at)) != std::string::npos; ++at) ++handle_;
    }

    // Takes a copy because the caller's time and handle are replaced here, which keeps handles
    // distinct across runs.
    void add(audit_log::EventSpec event) {
        event.time = std::chrono::system_clock::now();
        event.handle = ++handle_;
        const std::string line = audit_log::event_xml(event);
        body_ += line;
        // The temporary stream closes at the end of the statement, so the line has left the
        // program before publish() can show it.
        std::ofstream(body_path_, std::ios::binary | std::ios::app) << line;
    }

    // The storage system rewrites its log; the reader sees either the old or the new file whole.
    void publish() const { audit_log::write_atomically(path_, audit_log::document(body_)); }

private:
    // Must stay declared before body_path_, whose initializer reads path_ after the argument has
    // been moved away.
    std::filesystem::path path_;
    std::filesystem::path body_path_;
    std::string body_;
    std::uint64_t handle_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: audit_feeder AUDIT_FILE [ORDINARY_SECONDS] [RENAMED_FILES]\n");
        return 2;
    }
    const int ordinary_seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const int renamed_files = argc > 3 ? std::atoi(argv[3]) : 12;
    std::filesystem::create_directories(std::filesystem::path(argv[1]).parent_path());
    GrowingLog log(argv[1]);
    std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));

    // users and ips are paired by index, so a user keeps one address.
    const char* users[] = {"alice", "bob", "carol"};
    const char* ips[] = {"10.0.1.11", "10.0.1.12", "10.0.1.13"};
    const char* files[] = {"budget_2025.xlsx", "minutes.docx", "roadmap.pptx", "contract.pdf", "notes.txt"};
    // The repeated entries are weights: three draws in five are accesses, one an open, one a
    // delete.
    const char* kinds[] = {"4656", "4663", "4663", "4663", "4660"};
    std::printf("📝 feeder: ordinary work by alice, bob and carol for %d s\n", ordinary_seconds);
    std::fflush(stdout);
    const auto ordinary_end = std::chrono::steady_clock::now() + std::chrono::seconds(ordinary_seconds);
    while (std::chrono::steady_clock::now() < ordinary_end) {
        for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) {
            const std::size_t who = random() % 3;
            audit_log::EventSpec event;
            event.event_id = kinds[random() % 5];
            event.user = users[who];
            event.ip = ips[who];
            event.object_name = std::string("(vol1);/projects/") + users[who] + "/" + files[random() % 5];
            log.add(event);
        }
        log.publish();
        std::this_thread::sleep_for(700ms);
    }

    std::printf("💀 feeder: mallory renames %d files to .locky\n", renamed_files);
    std::fflush(stdout);
    for (int i = 0; i < renamed_files; ++i) {
        audit_log::EventSpec rename;
        rename.event_id = "9999";
        rename.user = "mallory";
        rename.ip = "10.0.6.66";
        // For i = 5 this gives q2_report_5.xlsx, since 5 % 4 + 1 is 2; the trailing i keeps the
        // names distinct.
        rename.old_path =
            "(vol1);/projects/finance/q" + std::to_string(i % 4 + 1) + "_report_" + std::to_string(i) + ".xlsx";
        rename.new_path = rename.old_path + ".locky";
        log.add(rename);
        // Publishes after i = 2, 5, 8 and so on; renames left over go out with the last publish()
        // below.
        if (i % 3 == 2) log.publish();
        std::this_thread::sleep_for(300ms);
    }
    audit_log::EventSpec note;
    note.event_id = "4663";
    note.user = "mallory";
    note.ip = "10.0.6.66";
    note.object_name = "(vol1);/projects/finance/HOW_TO_DECRYPT_INSTRUCTIONS.txt";
    log.add(note);
    log.publish();
    std::printf("✔️  feeder: done\n");
    return 0;
}
