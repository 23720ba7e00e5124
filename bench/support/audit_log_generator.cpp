/*
 * Writes a synthetic ONTAP audit log as XML, event by event, and returns its size, event counts
 * and newest time. All choices come from one small seeded generator, so the number and order of
 * draws shape the bytes that follow. Each event is formatted into a memory buffer that goes to
 * disk whenever it passes 1 MiB, so memory use does not grow with the log. An attack replaces
 * several draws by fixed values: one user, one machine, renames only.
 */
#include "support/audit_log_generator.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace veyra::bench {
namespace {

// A xorshift generator with 64 bits of state. Adding, removing or reordering calls changes every
// later value and with it the log that a given seed produces.
class Random {
public:
    // The state must not be 0, because shifts and exclusive-ors would then return 0 for ever. The
    // added 1 turns seed 0 into state 1.
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // Gives a value from 0 to n - 1; n must not be 0.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t state_;
};

// write_audit_log takes the first entry as the user of an attack, so changing the order changes
// who that is.
constexpr std::array kUsers{"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi", "svc_backup", "José"};
constexpr std::array kFolders{"projects", "finance/2024", "hr/reviews", "shared/scans", "eng/builds", "legal"};
constexpr std::array kNames{"plan", "budget", "report", "minutes", "invoice", "scan", "design", "contract"};
constexpr std::array kExtensions{"docx", "xlsx", "pdf", "txt", "pptx", "csv", "jpg", "zip"};
constexpr std::array kSuspicious{"locky", "encrypted", "crypt", "wncry"};

// unique_ptr calls this only for a non-null pointer, so a failed fopen closes nothing, while an
// exception during writing still closes the file.
struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

GeneratedAuditLog write_audit_log(const std::filesystem::path& path, std::int64_t events, std::uint64_t seed,
                                  AuditLogKind kind) {
    const bool attack = kind == AuditLogKind::RenameAttack;
    std::unique_ptr<std::FILE, Closer> out(std::fopen(path.c_str(), "wb"));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    Random random(seed);
    GeneratedAuditLog log;
    fmt::memory_buffer buffer;
    // Adds to log.bytes only after a complete write, then empties the buffer for reuse. A short
    // write, such as on a full disk, throws.
    auto flush = [&] {
        if (std::fwrite(buffer.data(), 1, buffer.size(), out.get()) != buffer.size())
            throw std::runtime_error("cannot write " + path.string());
        log.bytes += buffer.size();
        buffer.clear();
    };
    fmt::format_to(std::back_inserter(buffer),
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">\n");
    const std::int64_t start = micros_from_civil(CivilTime{2024, 5, 1, 8, 0, 0, 0});
    for (std::int64_t i = 0; i < events; ++i) {
        // One millisecond per event: event 1,500 is at 08:00:01.500.
        const std::int64_t micros = start + i * 1000;
        const CivilTime t = civil_from_micros(micros);
        // Three random digits that are printed after the six of the microseconds. They appear in
        // the file only; log.last_time is kept to the microsecond.
        const auto nanos = static_cast<unsigned>(random.below(1000));
        // 4 x 4656, 4 x 4663, 1 x 4660, 1 x 9999 in a day's traffic; all renames in an attack
        const std::size_t event_kind = attack ? 9 : random.below(10);
        const char* id = event_kind < 4 ? "4656" : event_kind < 8 ? "4663" : event_kind == 8 ? "4660" : "9999";
        const char* name = event_kind < 4    ? "Open Object"
                           : event_kind < 8  ? "Read Object"
                           : event_kind == 8 ? "Delete Object"
                                             : "Rename Object";
        // In ordinary traffic one event in 100 on average, whatever its kind.
        const bool suspicious = attack || random.below(100) == 0;
        const std::string user = attack ? kUsers[0] : kUsers[random.below(kUsers.size())];
        const std::string folder = kFolders[random.below(kFolders.size())];
        // The attacker meets each file once: its number makes the name unique.
        const std::string base = fmt::format("{}_{}", kNames[random.below(kNames.size())],
                                             attack ? static_cast<std::uint64_t>(i) : random.below(5000));
        const std::string extension = kExtensions[random.below(kExtensions.size())];
        const std::string file = fmt::format("/{}/{}.{}", folder, base, extension);
        // The extra extension is appended to the full name: /legal/plan_7.docx becomes
        // /legal/plan_7.docx.locky. Without it, target equals file.
        const std::string target = !suspicious ? file
                                   : attack    ? file + ".locky"
                                            : fmt::format("{}.{}", file, kSuspicious[random.below(kSuspicious.size())]);
        if (suspicious) ++log.suspicious;
        // The attacker works from one machine.
        const unsigned client = attack ? 66 : static_cast<unsigned>(random.below(250)) + 1;

        fmt::format_to(
            std::back_inserter(buffer),
            "<Event><System><Provider Name=\"NetApp-Security-Auditing\" "
            "Guid=\"{{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}}\"/><EventID>{}</EventID><EventName>{}</EventName>"
            "<Version>101.3</Version><Source>CIFS</Source><Level>0</Level><Opcode>0</Opcode>"
            "<Keywords>0x8020000000000000</Keywords><Result>Audit Success</Result>"
            "<TimeCreated SystemTime=\"{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}{:03d}Z\"/>"
            "<Correlation/><Channel>Security</Channel><Computer>svm1/cluster1</Computer>"
            "<ComputerUUID>7c3e2c9e-1d2f-11ee-9f0a-00a098b1c2d3</ComputerUUID><Security/></System>",
            id, name, t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond, nanos);
        fmt::format_to(std::back_inserter(buffer),
                       "<EventData><Data Name=\"SubjectIP\" IPVersion=\"4\">10.20.{}.{}</Data>"
                       "<Data Name=\"SubjectUnix\" Uid=\"0\" Gid=\"0\" Local=\"false\"></Data>"
                       "<Data Name=\"SubjectUserSid\">S-1-5-21-3623811015-3361044348-30300820-{}</Data>"
                       "<Data Name=\"SubjectUserIsLocal\">false</Data><Data Name=\"SubjectDomainName\">CORP</Data>"
                       "<Data Name=\"SubjectUserName\">{}</Data><Data Name=\"SubjectPort\">{}</Data>"
                       "<Data Name=\"ObjectServer\">Security</Data><Data Name=\"ObjectType\">File</Data>"
                       "<Data Name=\"HandleID\">00000000000{};00;{:08x};0a3b2c1d</Data>",
                       client % 16, client, 1000 + client, user, 40000 + random.below(20000), i % 1000, i);
        // A rename shows the suspicious name in NewPath and keeps the old one in ObjectName. Other
        // events have no NewPath, so their ObjectName carries it.
        if (event_kind == 9) {
            fmt::format_to(std::back_inserter(buffer),
                           "<Data Name=\"OldPath\">(vol1);{}</Data><Data Name=\"NewPath\">(vol1);{}</Data>"
                           "<Data Name=\"ObjectName\">(vol1);{}</Data>",
                           file, target, file);
        } else {
            fmt::format_to(std::back_inserter(buffer), "<Data Name=\"ObjectName\">(vol1);{}</Data>", target);
        }
        // fmt gives percent signs no special meaning, so both of each pair reach the file.
        fmt::format_to(std::back_inserter(buffer),
                       "<Data Name=\"AccessList\">%%4416 %%4423 </Data><Data Name=\"AccessMask\">{}</Data>"
                       "<Data Name=\"DesiredAccess\">Read Data; List Directory; Read Attributes</Data>"
                       "<Data Name=\"Attributes\">Open a non-directory</Data><Data Name=\"FileSize\">{}</Data>"
                       "<Data Name=\"SecurityDescriptor\">O:BAG:BAD:(A;;FA;;;WD)</Data></EventData></Event>\n",
                       event_kind == 8 ? "10000" : "1", random.below(10'000'000));
        log.last_time = TimestampTz{micros, 0};
        // Tested after a whole event, so the buffer may exceed the limit by one event.
        if (buffer.size() > (1 << 20)) flush();
    }
    fmt::format_to(std::back_inserter(buffer), "</Events>\n");
    // Writes the remainder and the closing tag; only now does log.bytes equal the file's size.
    flush();
    log.events = events;
    return log;
}

}  // namespace veyra::bench
