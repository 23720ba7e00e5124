/*
 * Builds the logger, the threat rules, the reader and the pattern cache from one set of settings
 * and forwards the read calls to the reader. The rules are built first and handed to the reader,
 * which runs them on new events while a file is read.
 */
#include "core/analysis/audit_processor.h"

#include "core/analysis/audit_conversions.h"
#include "core/base/logging.h"

namespace veyra {

AuditEventProcessor::AuditEventProcessor(const ProcessorSettings& settings,
                                         std::shared_ptr<TelegramAlerter> telegram_alerter,
                                         std::shared_ptr<const Clock> clock,
                                         std::shared_ptr<const MonotonicClock> monotonic)
    : logger_(get_logger("PS")),
      telegram_alerter_(std::move(telegram_alerter)),
      rules_(settings.threats),
      reader_(logger_, rules_),
      pattern_cache_(telegram_alerter_, std::move(clock), std::move(monotonic),
                     settings.threats.match_case_insensitively) {
    // The level also steers the work done: at DEBUG the reader makes an extra counting pass over
    // the file before it reads it.
    logger_.set_level(parse_level_name(settings.log_level));
}

std::unique_ptr<AuditEventProcessor> create_processor(const ProcessorSettings& settings,
                                                      std::shared_ptr<TelegramAlerter> telegram_alerter,
                                                      std::shared_ptr<const Clock> clock,
                                                      std::shared_ptr<const MonotonicClock> monotonic) {
    return std::make_unique<AuditEventProcessor>(settings, std::move(telegram_alerter), std::move(clock),
                                                 std::move(monotonic));
}

std::string AuditEventProcessor::action_type_for(std::string_view event_id_text) {
    std::string scratch;
    // The view returned may point into scratch, so it is copied into a string before scratch goes
    // away. "4656" comes from the table as "file_open"; "1234" is put together in scratch as
    // "event_1234".
    return std::string(action_type_of(event_id_text, scratch));
}

AuditFileSummary AuditEventProcessor::read_audit_file(const std::filesystem::path& file_path,
                                                      const std::string& source_name,
                                                      std::optional<TimestampTz> last_event_time, AuditGroupSink& sink,
                                                      std::size_t batch_size, AuditFormat format) const {
    // Without a stored position the time is the only filter, and an event at exactly
    // last_event_time counts as old.
    return reader_.read(file_path, source_name, last_event_time, sink, batch_size, format);
}

std::pair<std::vector<AuditEvent>, std::vector<ThreatRecord>> AuditEventProcessor::parse_audit_file(
    const std::filesystem::path& file_path, const std::string& source_name,
    std::optional<TimestampTz> last_event_time, AuditFormat format) const {
    // Events and findings are gathered in memory for the whole file, unlike read_audit_file, which
    // passes them on in groups.
    return reader_.read_all(file_path, source_name, last_event_time, format);
}

}  // namespace veyra
