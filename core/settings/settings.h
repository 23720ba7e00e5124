#pragma once

#include <vector>

#include "core/alerting/response_settings.h"
#include "core/alerting/syslog_output.h"
#include "core/alerting/telegram_alerter.h"
#include "core/alerting/webhook_output.h"
#include "core/analysis/audit_processor.h"
#include "core/base/config.h"
#include "core/base/monitoring_settings.h"
#include "core/mounts/audit_source.h"
#include "core/mounts/mount_manager.h"
#include "core/patterns/ransomware_updater.h"
#include "core/settings/read_settings.h"
#include "core/store/database_settings.h"
#include "core/store/store_upkeep.h"

namespace veyra {

// Every setting of the document, read once per load by load_settings. Each member is what one
// consumer takes; its problems surface where that consumer is built or reads it, so a wrong key
// fails what it always failed and nothing more (a required component: start-up; an optional one:
// that component alone; at a reload: the step that reads it).
struct Settings {
    Checked<DatabaseSettings> database;
    Checked<RetentionSettings> retention;
    // processing.schedule_interval_seconds: read by the loop at each pause.
    Checked<WrittenNumber> schedule_interval;
    // processing.stale_source_minutes (0: off): read by the daemon at start-up and at each reload.
    Checked<WrittenNumber> stale_source_minutes;
    // processing.log_level and threat_detection.
    Checked<ProcessorSettings> processor;
    // processing.max_clock_skew_minutes: read at start-up.
    Checked<ReadSettings> reading;
    Checked<std::vector<AuditSource>> audit_sources;
    Checked<MountManagementSettings> mount_management;
    Checked<UpdaterSettings> ransomware_auto_update;
    Checked<TelegramSettings> telegram;
    // alerting.telegram as written (absent: an empty object): a reload rebuilds the alerter when
    // its content changed, whatever the settings it yields.
    Json telegram_document = Json::object();
    Checked<WebhookSettings> webhook;
    Checked<SyslogSettings> syslog;
    // alerting.max_alert_age_hours
    Checked<DeliverySettings> delivery;
    Checked<MonitoringSettings> monitoring;
    // response and audit_sources[].response: the snapshot response.
    Checked<ResponseSettings> response;
    // What the alert outputs are built from, as written: alerting.webhook, alerting.syslog,
    // alerting.max_alert_age_hours, whether alerting.telegram is on, `response` and each source's
    // response by name. A reload rebuilds the outputs when its content changed.
    Json alert_outputs_document = Json::object();

    // Every wrong key of the document, in one format, section by section.
    std::vector<std::string> problems() const;
};

// Reads the whole document. Never throws for a wrong key: each is kept with the member it belongs to.
Settings load_settings(const Json& document);

// Equal by content: object members in any order, list elements in order, 5 and 5.0 alike.
bool same_content(const Json& a, const Json& b);

}  // namespace veyra
