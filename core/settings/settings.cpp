/*
 * Turns the configuration document into one Settings object and compares JSON values by content.
 * load_settings reads section by section and stores each value together with the problems found
 * for it, instead of throwing. Several members share the reader of the processing section, so its
 * growing problem list is cut by position, which makes the order of those reads matter. The raw
 * parts kept beside the parsed values let a reload detect a change, and Settings::problems joins
 * the separate lists again.
 */
#include "core/settings/settings.h"

#include <cmath>

namespace veyra {
namespace {

struct Processing {
    WrittenNumber schedule_interval = WrittenNumber::of(10);
    WrittenNumber stale_source_minutes = WrittenNumber::of(0);
    std::string log_level = "INFO";
};

// Gives the value only the problems noted from position `before` onwards. With two problems noted
// earlier and one by this read, `before` is 2 and only the third is attached. It must run before
// another key is read from the same reader, or that key's problems would be attached too.
template <typename T>
Checked<T> checked_alone(T value, const SectionReader& reader, std::size_t before) {
    const auto& all = reader.problems();
    return Checked<T>(std::move(value), std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before),
                                                                  all.end()));
}

// The parts of the document the alert outputs are built from, as written (absent: null). Sources
// without a response are left out, so a reload that only adds or renames such a source changes nothing.
Json alert_outputs_document(const Json& document, bool telegram_enabled) {
    // Turns a missing member into null, so the result has the same keys whatever was written, and
    // leaving a key out equals writing null.
    const auto written = [](const Json* value) { return value != nullptr ? *value : Json(nullptr); };
    const Json* alerting = find_member(document, "alerting");
    Json outputs = Json::object();
    outputs["webhook"] = written(alerting != nullptr ? find_member(*alerting, "webhook") : nullptr);
    outputs["syslog"] = written(alerting != nullptr ? find_member(*alerting, "syslog") : nullptr);
    outputs["max_alert_age_hours"] = written(alerting != nullptr ? find_member(*alerting, "max_alert_age_hours") : nullptr);
    // Telegram's other keys go to its alerter, which the output asks for at each delivery.
    outputs["telegram_enabled"] = telegram_enabled;
    outputs["response"] = written(find_member(document, "response"));
    // Each entry pairs a source's name with its response. The list follows the document's order
    // and same_content compares lists in order, so swapping two sources that have responses counts
    // as a change.
    Json responses = Json::array();
    if (const Json* sources = find_member(document, "audit_sources"); sources != nullptr && sources->is_array())
        for (const Json& entry : *sources)
            if (const Json* response = find_member(entry, "response"))
                responses.push_back(Json::array({written(find_member(entry, "name")), *response}));
    outputs["source_responses"] = std::move(responses);
    return outputs;
}

}  // namespace

Settings load_settings(const Json& document) {
    Settings settings;
    settings.database = read_checked<DatabaseSettings>(SectionReader::of(document, "database"));
    settings.retention = read_checked<RetentionSettings>(SectionReader::of(document, "retention"));

    // The processing keys have three readers, each failing on its own keys alone; a section that is no
    // object fails the processor, which is built first.
    const SectionReader processing = SectionReader::of(document, "processing");
    // What is noted so far concerns the section itself, not one of its keys. The count is kept so
    // that these problems can go to the processor alone.
    const std::size_t section_problems = processing.problems().size();
    // A wrong interval keeps its text as written, for the lines that show it before the pause that fails.
    WrittenNumber interval = processing.written_number("schedule_interval_seconds", 10);
    // A string is kept without its quotes, and other kinds are written as JSON, so true becomes
    // "true". The replace handler keeps invalid UTF-8 from throwing here.
    if (const Json* value = processing.member("schedule_interval_seconds"); value && !value->is_number())
        interval.text = value->is_string() ? value->get<std::string>()
                                           : value->dump(-1, ' ', false, Json::error_handler_t::replace);
    settings.schedule_interval = checked_alone(interval, processing, section_problems);
    // Marks where the next key's problems begin; it moves forward after each group of keys that is
    // checked on its own.
    std::size_t seen = processing.problems().size();
    WrittenNumber stale = WrittenNumber::of(0);
    if (const Json* value = processing.member("stale_source_minutes")) {
        // A negative number such as -5, or a value that is no number, is noted as wrong and leaves
        // the 0 set above.
        if (value->is_number() && std::isfinite(value->get<double>()) && value->get<double>() >= 0)
            stale = {value->get<double>(), value->dump()};
        else
            processing.wrong("stale_source_minutes", "a number of minutes, 0 or above", *value);
    }
    settings.stale_source_minutes = checked_alone(stale, processing, seen);
    seen = processing.problems().size();
    ProcessorSettings processor;
    processor.log_level = processing.text("log_level", processor.log_level);
    const SectionReader threat_detection = SectionReader::of(document, "threat_detection");
    processor.threats = ThreatSettings::read(threat_detection);
    // A reference to the reader's live list, not a copy. The processor's share has to be copied
    // out before ReadSettings::read below adds its own problems.
    const auto& read = processing.problems();
    // The processor takes the section's own problems, those noted since `seen` and those of
    // threat_detection. If only the interval and log_level are wrong, `section_problems` is 0 and
    // `seen` is 1, so it gets the entry at index 1 and the interval's entry at index 0 stays out.
    std::vector<std::string> processor_problems(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(section_problems));
    processor_problems.insert(processor_problems.end(), read.begin() + static_cast<std::ptrdiff_t>(seen), read.end());
    processor_problems.insert(processor_problems.end(), threat_detection.problems().begin(),
                              threat_detection.problems().end());
    settings.processor = Checked<ProcessorSettings>(std::move(processor), std::move(processor_problems));
    seen = processing.problems().size();
    ReadSettings reading = ReadSettings::read(processing);
    settings.reading = checked_alone(reading, processing, seen);

    settings.audit_sources = read_audit_sources(document);
    settings.mount_management = read_checked<MountManagementSettings>(SectionReader::of(document, "mount_management"));
    settings.ransomware_auto_update =
        read_checked<UpdaterSettings>(SectionReader::of(document, "ransomware_auto_update"));

    const SectionReader alerting = SectionReader::of(document, "alerting");
    const SectionReader telegram = alerting.member_section("telegram");
    settings.telegram = read_checked<TelegramSettings>(telegram);
    // Stored as written even when its keys are wrong; an absent section leaves the empty object.
    if (const Json* written = alerting.member("telegram")) settings.telegram_document = *written;
    // Each output a reader of its own, so that one output's wrong keys fail that output alone.
    settings.webhook =
        read_checked<WebhookSettings>(SectionReader(alerting.member("webhook"), alerting.key_path("webhook")));
    settings.syslog = read_checked<SyslogSettings>(SectionReader(alerting.member("syslog"), alerting.key_path("syslog")));
    // A section that is no object was named already, with the Telegram output's keys.
    settings.delivery = read_checked<DeliverySettings>(
        SectionReader(alerting.present() ? find_member(document, "alerting") : nullptr, "alerting"));
    settings.monitoring = read_checked<MonitoringSettings>(SectionReader::of(document, "monitoring"));
    settings.response = ResponseSettings::read_document(document);
    // Has to follow the Telegram read above, whose enabled flag goes into the document.
    settings.alert_outputs_document = alert_outputs_document(document, settings.telegram.as_read().enabled);
    return settings;
}

// The slices taken from the processing reader do not overlap and together cover its whole list, so
// joining the members reports each of those problems once. A new Checked member must be added here
// too, or its wrong keys would be missing from the result.
std::vector<std::string> Settings::problems() const {
    std::vector<std::string> all;
    const auto add = [&](const std::vector<std::string>& some) { all.insert(all.end(), some.begin(), some.end()); };
    add(database.problems());
    add(retention.problems());
    add(schedule_interval.problems());
    add(stale_source_minutes.problems());
    add(processor.problems());
    add(reading.problems());
    add(audit_sources.problems());
    add(mount_management.problems());
    add(ransomware_auto_update.problems());
    add(telegram.problems());
    add(webhook.problems());
    add(syslog.problems());
    add(delivery.problems());
    add(monitoring.problems());
    add(response.problems());
    return all;
}

// Walks both values together and stops at the first difference.
bool same_content(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        // Keys within an object are unique, so equal sizes and finding each key of `a` in `b` are
        // enough; `b` cannot hold an extra one.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            const Json* other = find_member(b, key);
            if (other == nullptr || !same_content(value, *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        // Checked before the loop, which indexes `b` by the positions of `a`.
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_content(a[i], b[i])) return false;
        return true;
    }
    // Reached by plain values and by pairs of different kinds, such as an object and a list, which
    // compare as unequal.
    return a == b;
}

}  // namespace veyra
