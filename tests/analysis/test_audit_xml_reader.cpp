// The byte ranges of the streaming parser: where the prolog and each event end, a read that begins
// after the prolog, and a document its writer has not finished.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/analysis/audit_xml_reader.h"
#include "core/base/owned_fd.h"
#include "support/test_support.h"

namespace veyra {
namespace {

// Collects the text of each child whose local name is "id", so the a: prefix plays no part. An id
// without text is kept as an empty string, and an event the reader fails to deliver shows as a
// shorter list.
class Ids final : public AuditEventSink {
public:
    bool wants(EventForm) const override { return true; }
    void on_event(EventForm, const XmlElement& event) override {
        for (XmlElement child = event.first_child(); child; child = child.next_sibling())
            if (child.local_name() == "id") ids.emplace_back(child.text().value_or(""));
    }
    std::vector<std::string> ids;
};

// The quoted value x>y holds a ">": a reader that ended the root tag at the first ">" would report
// too short a prolog_length. No newline follows the tag, so kProlog.size() is exactly where the
// prolog ends.
const std::string kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a:Events xmlns:a=\"" +
                            std::string(kOntapAuditNamespace) + "\" other=\"x>y\">";
// The leading newline counts towards the event's size, so adding up sizes gives the offset just
// after each end tag.
std::string event(int id) { return "\n<a:Event><a:id>" + std::to_string(id) + "</a:id></a:Event>"; }

TEST(AuditXmlRange, OffsetsOfPrologAndEventsAndReadsThatBeginAfterThem) {
    const std::string body = kProlog + event(1) + event(2) + event(3);
    const std::string closed = body + "\n</a:Events>\n";
    struct Case {
        const char* name;
        std::string document;
        AuditByteRange range;
        std::vector<std::string> ids;
        std::uint64_t last_event_end;
        bool complete;
        bool cut_short;
    };
    const std::uint64_t after_first = kProlog.size() + event(1).size();
    const std::uint64_t after_second = after_first + event(2).size();
    // The end tag "</a:Event>" has ten characters, so cutting nine leaves a lone "<". With nothing
    // behind it the document is cut short; with "</a:Events>" behind it the markup is wrong and
    // cut_short stays false. A last_event_end of 0 means that this read delivered no event.
    const Case cases[] = {
        {"whole", closed, {}, {"1", "2", "3"}, body.size(), true, false},
        {"from the end of the first event", closed, {kProlog.size(), after_first}, {"2", "3"}, body.size(), true,
         false},
        {"nothing past the position", closed, {kProlog.size(), body.size()}, {}, 0, true, false},
        {"cut inside the third event", body.substr(0, body.size() - 9), {}, {"1", "2"}, after_second, false, true},
        {"cut after the last event, root open", body, {kProlog.size(), after_first}, {"2", "3"}, body.size(), false,
         true},
        {"an end tag closing the wrong element at the very end", kProlog + "<a:Event></a:Events>", {}, {}, 0, false,
         false},
        {"wrong inside the third event", body.substr(0, body.size() - 9) + "</a:Events>", {}, {"1", "2"},
         after_second, false, false},
    };
    veyra::testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("audit.xml", c.document);
        const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        Ids sink;
        const AuditRangeOutcome outcome = read_audit_events_range(fd.get(), c.range, sink);
        EXPECT_EQ(sink.ids, c.ids);
        EXPECT_EQ(outcome.prolog_length, kProlog.size());
        EXPECT_EQ(outcome.last_event_end, c.last_event_end);
        EXPECT_EQ(outcome.complete, c.complete) << outcome.error;
        EXPECT_EQ(outcome.cut_short, c.cut_short) << outcome.error;
        if (!c.ids.empty()) {
            EXPECT_EQ(outcome.event_tag, "a:Event");
        }
        // The end is the full document size in the failing cases too.
        EXPECT_EQ(outcome.end, c.document.size());
    }
}

}  // namespace
}  // namespace veyra
