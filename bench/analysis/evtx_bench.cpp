// Measures the EVTX reader against the XML reader on the same events, each against its floor measured in
// the same run: libevtx rendering every record's XML for the EVTX file, a bare libxml2 SAX pass for the XML.
//   evtx_bench [--events N] [--repeat R] [--dir DIR]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "core/analysis/audit_processor.h"
#include "core/settings/settings.h"
#include "support/bare_sax.h"
#include "support/clocks.h"
#include "support/evtx_writer.h"

// Only the path-based calls are used; see core/analysis/audit_evtx_reader.cpp.
#include <libevtx/features.h>
#undef LIBEVTX_HAVE_BFIO
#include <libevtx.h>

using namespace veyra;

namespace {

// Both values come from the same run, so count / cpu_seconds is a true rate.
struct Measurement {
    double cpu_seconds = 0;
    std::int64_t count = 0;
};

// Runs body repeat times in this process and keeps the run with the least CPU time, together with
// the count that run returned. An exception from body ends the whole measurement.
Measurement best_of(int repeat, const std::function<std::int64_t()>& body) {
    Measurement best;
    for (int i = 0; i < repeat; ++i) {
        const double start = bench::cpu_now();
        const std::int64_t count = body();
        const double spent = bench::cpu_now() - start;
        // The first run is taken unconditionally, because the initial 0 seconds would otherwise
        // beat every real run. With repeat below 1 the result stays all zero; main rules that out.
        if (i == 0 || spent < best.cpu_seconds) best = {spent, count};
    }
    return best;
}

// The events an ONTAP share writes: mostly reads and writes, every tenth a rename, every thirtieth to .locky.
std::vector<testing::EvtxElement> storage_events(std::int64_t count) {
    std::vector<testing::EvtxElement> events;
    events.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        // Events are one second apart from midnight on May 1, so event 86,400 falls on May 2, and
        // the day stays within May for up to 2,678,400 events. The fraction has seven digits:
        // event 3 gets 3 * 7919 = 23757, written as .0023757. It varies the digits without
        // disturbing the order, since the whole seconds already rise.
        const std::string time = fmt::format("2024-05-{:02}T{:02}:{:02}:{:02}.{:07}Z", 1 + i / 86400, i / 3600 % 24,
                                             i / 60 % 60, i % 60, i * 7919 % 10000000);
        const std::string user = fmt::format("user{}", i % 50);
        // The last part is the event number in hexadecimal, so no two events share a handle: event
        // 255 ends in 000000ff.
        const std::string handle = fmt::format("00000000000{};00;000000c0;{:08x}", i % 1000, i);
        // Each number with i % 30 == 29 also has i % 10 == 9, so the .locky case below is a subset
        // of the renames. Of events 0 to 29, number 9 and 19 become .bak and 29 becomes .locky.
        if (i % 10 == 9) {
            const std::string old_path = fmt::format("(vol1);/projects/team{}/report-{}.docx", i % 7, i);
            events.push_back(testing::ontap_event(
                "9999", "Rename Object", time,
                {{"SubjectIP", "10.0.0.7"}, {"SubjectUserSid", "S-1-5-21-1-2-3-1104"}, {"SubjectUserName", user},
                 {"SubjectDomainName", "CORP"}, {"ObjectType", "File"}, {"HandleID", handle}, {"OldPath", old_path},
                 {"NewPath", old_path + (i % 30 == 29 ? ".locky" : ".bak")}}));
        } else {
            events.push_back(testing::ontap_event(
                "4663", "Get Object Attributes", time,
                {{"SubjectIP", "10.0.0.8"}, {"SubjectPort", "445"}, {"SubjectUserSid", "S-1-5-21-1-2-3-1105"},
                 {"SubjectUserName", user}, {"SubjectDomainName", "CORP"}, {"ObjectType", "File"},
                 {"HandleID", handle}, {"ObjectName", fmt::format("(vol1);/projects/team{}/file-{}.xlsx", i % 7, i)},
                 {"AccessList", "%%4416"}, {"AccessMask", "1"}}));
        }
    }
    return events;
}

// Returns the number of records rendered, not the number in the file: a record that can't be
// fetched or rendered is left out of the count.
std::int64_t libevtx_floor(const std::filesystem::path& path) {
    libevtx_file_t* file = nullptr;
    // libevtx returns 1 on success and -1 on error, so results are compared with 1; a plain truth
    // test would accept errors too.
    if (libevtx_file_initialize(&file, nullptr) != 1) throw std::runtime_error("libevtx_file_initialize");
    if (libevtx_file_open(file, path.c_str(), LIBEVTX_OPEN_READ, nullptr) != 1)
        throw std::runtime_error("libevtx_file_open");
    int records = 0;
    libevtx_file_get_number_of_records(file, &records, nullptr);
    // One buffer serves all records and keeps its capacity, so the floor isn't inflated by an
    // allocation per record.
    std::string xml;
    std::int64_t rendered = 0;
    for (int i = 0; i < records; ++i) {
        // Null on every pass, because libevtx allocates the record itself and refuses a pointer
        // that is already set.
        libevtx_record_t* record = nullptr;
        if (libevtx_file_get_record_by_index(file, i, &record, nullptr) != 1) continue;
        std::size_t size = 0;
        // The size includes the terminating NUL, so the buffer has room for it.
        if (libevtx_record_get_utf8_xml_string_size(record, &size, nullptr) == 1) {
            xml.resize(size);
            if (libevtx_record_get_utf8_xml_string(record, reinterpret_cast<std::uint8_t*>(xml.data()), size,
                                                   nullptr) == 1)
                ++rendered;
        }
        // Freed on each pass, whether or not rendering succeeded, so that memory doesn't grow with
        // the number of records.
        libevtx_record_free(&record, nullptr);
    }
    libevtx_file_close(file, nullptr);
    libevtx_file_free(&file, nullptr);
    return rendered;
}

// Counts events without keeping them, so the measurement is of the reader rather than of storage.
class CountingSink final : public AuditGroupSink {
public:
    void on_group(std::vector<AuditEvent>& group, std::vector<ThreatRecord>&) override {
        events += static_cast<std::int64_t>(group.size());
    }
    // Groups already handed over no longer count after a discard, so the total starts again from
    // zero.
    void on_discard() override { events = 0; }
    std::int64_t events = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::int64_t count = 50000;
    int repeat = 3;
    std::filesystem::path dir = std::filesystem::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value fails this test and ends at the usage message.
        if (arg == "--events" && i + 1 < argc) {
            count = std::stoll(argv[++i]);
        } else if (arg == "--repeat" && i + 1 < argc) {
            // At least one run, which best_of needs to return a real measurement.
            repeat = std::max(1, std::stoi(argv[++i]));
        } else if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: evtx_bench [--events N] [--repeat R] [--dir DIR]\n");
            return 2;
        }
    }
    try {
        const auto events = storage_events(count);
        // The process id keeps benchmarks running at the same time in one directory from
        // overwriting each other's files.
        const auto evtx = dir / fmt::format("veyra_evtx_bench_{}.evtx", ::getpid());
        const auto xml = dir / fmt::format("veyra_evtx_bench_{}.xml", ::getpid());
        testing::write_evtx_file(evtx, events);
        // The temporary stream is closed at the end of this statement, so the XML is completely
        // written before its size is taken below.
        std::ofstream(xml) << testing::evtx_twin_xml(events);
        fmt::print("{} events: EVTX {} bytes, XML {} bytes\n", count, std::filesystem::file_size(evtx),
                   std::filesystem::file_size(xml));

        // One processor reads both files, so both formats face the same detection rules. "locky"
        // corresponds to the renames that storage_events makes every thirtieth event.
        const auto processor = create_processor(
            load_settings(Json::parse(R"({"processing": {"log_level": "INFO"},
                                          "threat_detection": {"file_extension_monitoring": ["locky"],
                                                               "suspicious_patterns": ["how_to_recover"]}})"))
                .processor.get(),
            nullptr);
        // Makes a body for best_of. Each call uses a fresh sink, so counts don't add up across
        // runs, and passes no last time, so every event counts as new. A failed read throws rather
        // than passing for a fast run.
        const auto read = [&](const std::filesystem::path& path) {
            return [&processor, path] {
                CountingSink sink;
                if (!processor->read_audit_file(path, "bench", std::nullopt, sink).read)
                    throw std::runtime_error("the read failed");
                return sink.events;
            };
        };
        const Measurement evtx_floor = best_of(repeat, [&] { return libevtx_floor(evtx); });
        const Measurement evtx_read = best_of(repeat, read(evtx));
        const Measurement xml_floor = best_of(repeat, [&] { return bench::bare_sax_count(xml); });
        const Measurement xml_read = best_of(repeat, read(xml));
        // A reader that skipped events would look faster than it is, so both must return the full
        // count before anything is printed. The floors aren't held to this.
        if (evtx_read.count != count || xml_read.count != count) throw std::runtime_error("events were lost");

        const auto rate = [](const Measurement& m) { return static_cast<double>(m.count) / m.cpu_seconds; };
        fmt::print("(1) libevtx renders each record's XML: {:8.3f} s cpu  {:10.0f} records/s\n",
                   evtx_floor.cpu_seconds, rate(evtx_floor));
        fmt::print("(2) EVTX reader:                       {:8.3f} s cpu  {:10.0f} records/s  {:.2f}x its floor (1)\n",
                   evtx_read.cpu_seconds, rate(evtx_read), evtx_read.cpu_seconds / evtx_floor.cpu_seconds);
        fmt::print("(3) bare SAX pass over the XML twin:   {:8.3f} s cpu  {:10.0f} events/s\n", xml_floor.cpu_seconds,
                   rate(xml_floor));
        fmt::print("(4) XML reader:                        {:8.3f} s cpu  {:10.0f} events/s   {:.2f}x its floor (3)\n",
                   xml_read.cpu_seconds, rate(xml_read), xml_read.cpu_seconds / xml_floor.cpu_seconds);
        // With equal counts the two figures are reciprocals: 2.00x the time means 0.50x the events
        // per second.
        fmt::print("EVTX reader / XML reader: {:.2f}x the time ({:.2f}x the events per second)\n",
                   evtx_read.cpu_seconds / xml_read.cpu_seconds, rate(evtx_read) / rate(xml_read));
        std::filesystem::remove(evtx);
        std::filesystem::remove(xml);
        return 0;
    } catch (const std::exception& error) {
        // A failed read or lost events end with status 1, while wrong options return 2.
        std::fprintf(stderr, "evtx_bench: %s\n", error.what());
        return 1;
    }
}
