// The behaviour rules alone on 1,000,000 audit events from 1,000 users over about 17 minutes of
// event time, in the reader benchmark's mix of opens, reads and writes, deletes and renames (saves
// that rename a temporary file over the document; five users encrypting by rename), with canary
// files and ignored service accounts configured. A second pass feeds only renames and deletes, the
// events the rules have to count. The floor is one hash of each event's object name, the least any
// rule about files must do. CPU time, best of three runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/analysis/behaviour_rules.h"

namespace {

constexpr std::size_t kEvents = 1'000'000;
constexpr std::size_t kUsers = 1'000;
constexpr std::int64_t kStart = 1'714'557'600'000'000;  // 2024-05-01T10:00:00Z
constexpr std::int64_t kMicrosPerEvent = 1'000;         // 1,000 events a second

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct OwnedEvent {
    std::string user;
    std::int64_t id = 4663;
    std::int64_t time = 0;
    std::string object_name;
    std::string old_path;
    std::string new_path;
    std::string access_mask;
};

const char* const kExtensions[] = {"docx", "xlsx", "pdf", "txt", "pptx", "csv", "jpg", "msg", "dwg", "zip"};
const char* const kDirectories[] = {"projects/q3", "home/docs",     "shared/hr/2024", "engineering/cad",
                                    "scans",       "marketing/img", "archive/2019",   "finance/reports"};

std::vector<OwnedEvent> make_events(bool counted_only) {
    std::mt19937 rng(4242);
    std::vector<OwnedEvent> events(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) {
        OwnedEvent& e = events[i];
        const std::size_t u = rng() % kUsers;
        e.user = (u < 3 ? "svc_backup" : "user") + std::to_string(u);
        e.time = kStart + static_cast<std::int64_t>(i) * kMicrosPerEvent;
        const std::string dir = std::string("/") + kDirectories[rng() % std::size(kDirectories)] + "/" + e.user + "/";
        const std::string file =
            "file_" + std::to_string(rng() % 5000) + "." + kExtensions[rng() % std::size(kExtensions)];
        e.object_name = "(vol1);" + dir + file;
        // The reader benchmark's mix: 4 in 10 opens, 4 in 10 reads or writes, 1 delete, 1 rename.
        // Users 10 to 14 encrypt: their renames give the files a new extension.
        const bool attacker = u >= 10 && u < 15;
        const unsigned kind = counted_only ? 80 + rng() % 20 : rng() % 100;
        if (kind < 40) {
            e.id = 4656;
            e.access_mask = rng() % 2 ? "1" : "0x120089";
        } else if (kind < 70) {
            e.access_mask = rng() % 2 ? "0x1" : "0x80";
        } else if (kind < 80) {
            e.access_mask = rng() % 2 ? "0x2" : "6";
            if (rng() % 1000 == 0) e.object_name = "(vol1);" + dir + "~$decoy.docx";
        } else if (kind < 90) {
            e.id = rng() % 2 ? 4659 : 4660;
        } else if (attacker) {
            e.id = 9999;
            e.old_path = e.object_name;
            e.new_path = e.object_name + ".xq7";
            e.object_name = e.new_path;
        } else {  // a save: a temporary file renamed over the document
            e.id = 9999;
            e.old_path = "(vol1);" + dir + "~wrd" + std::to_string(rng() % 100000) + ".tmp";
            e.new_path = e.object_name;
        }
    }
    return events;
}

std::vector<veyra::BehaviourEvent> views(const std::vector<OwnedEvent>& events) {
    std::vector<veyra::BehaviourEvent> out(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const OwnedEvent& o = events[i];
        veyra::BehaviourEvent& e = out[i];
        e.source = "svm1";
        e.user = o.user;
        e.event_id = o.id;
        e.time_micros = o.time;
        e.object_name = o.object_name;
        e.file_path = std::string_view(o.object_name).substr(o.object_name.find(");") + 2);
        e.old_path = o.old_path;
        e.new_path = o.new_path;
        e.access_mask = o.access_mask;
    }
    return out;
}

veyra::BehaviourSettings settings() {
    veyra::BehaviourSettings s;
    s.enabled = true;
    s.canary_files = {"*/~$decoy.docx", "*/_canary_*.xlsx", "/shared/hr/*/do_not_open.pdf"};
    s.ignore_users = {"SVC_BACKUP0", "svc_backup1", "svc_backup2"};
    return s;
}

struct Run {
    double seconds = 1e300;
    std::size_t findings = 0;
    std::size_t tracked_users = 0;
    std::size_t tracked_entries = 0;
};

Run run_rules(const std::vector<veyra::BehaviourEvent>& events) {
    Run best;
    for (int run = 0; run < 3; ++run) {
        veyra::BehaviourRules rules(settings());
        std::vector<veyra::BehaviourFinding> findings;
        const double start = cpu_seconds();
        for (const auto& e : events) rules.observe(e, findings);
        const double seconds = cpu_seconds() - start;
        benchmark::DoNotOptimize(findings.data());
        if (seconds < best.seconds) best = {seconds, findings.size(), rules.tracked_users(), rules.tracked_entries()};
    }
    return best;
}

double run_floor(const std::vector<veyra::BehaviourEvent>& events) {
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        std::size_t sum = 0;
        const double start = cpu_seconds();
        for (const auto& e : events) sum += std::hash<std::string_view>{}(e.object_name);
        const double seconds = cpu_seconds() - start;
        benchmark::DoNotOptimize(sum);
        best = std::min(best, seconds);
    }
    return best;
}

}  // namespace

int main() {
    const auto mixed_owned = make_events(false);
    const auto mixed = views(mixed_owned);
    const auto counted_owned = make_events(true);
    const auto counted = views(counted_owned);

    const double floor = run_floor(mixed);
    const Run mix = run_rules(mixed);
    const Run worst = run_rules(counted);

    const double events = static_cast<double>(kEvents);
    std::printf(
        "mixed: %zu events from %zu users in %.3f s CPU, %zu findings, %zu users and %zu entries tracked at the end\n",
        kEvents, kUsers, mix.seconds, mix.findings, mix.tracked_users, mix.tracked_entries);
    std::printf("renames and deletes only: %.3f s CPU, %zu findings, %zu users and %zu entries tracked at the end\n",
                worst.seconds, worst.findings, worst.tracked_users, worst.tracked_entries);
    std::printf("floor (one hash of each object name): %.3f s CPU\n", floor);
    std::printf("events_per_s=%.0f counted_events_per_s=%.0f rules_vs_hash=%.1f\n", events / mix.seconds,
                events / worst.seconds, mix.seconds / floor);
    return 0;
}
