/*
 * Reads the snapshot response settings from the configuration document: the shared ONTAP
 * connection and one entry per audit source that has a response section. Wrong values do not stop
 * the reading; each is recorded as a problem, so that one pass can report many. read_document
 * gathers the problems of the sections, adds the checks that span them and returns settings and
 * problems together. The caller has to look at the problems before using the settings.
 */
#include "core/alerting/response_settings.h"

#include <fmt/format.h>

#include <cmath>

#include "core/base/utf8.h"

namespace veyra {
namespace {

OntapConnection read_ontap(const SectionReader& section) {
    OntapConnection ontap;
    ontap.url = section.text("url", "");
    ontap.credentials_file = section.text("credentials_file", "");
    ontap.ca_file = section.text("ca_file", "");
    // null keeps the check on: turning it off takes a value that says so.
    if (const Json* verify = section.member("verify_tls")) ontap.verify_tls = is_truthy(*verify);
    ontap.timeout_seconds = section.number("timeout_seconds", ontap.timeout_seconds);
    // Written as a negated comparison so that NaN fails it as well. The default is put back after
    // the problem is recorded, which leaves a usable number in the result.
    if (!(ontap.timeout_seconds > 0) || !std::isfinite(ontap.timeout_seconds)) {
        section.problem(fmt::format("'{}' must be positive, not {}", section.key_path("timeout_seconds"),
                                    ontap.timeout_seconds));
        ontap.timeout_seconds = OntapConnection{}.timeout_seconds;
    }
    return ontap;
}

SourceResponse read_source_response(const SectionReader& section) {
    SourceResponse response;
    response.svm = section.text("svm", "");
    response.volumes = section.text_list("volumes");
    response.on_rules = section.text_list("on_rules");
    // The current member values serve as defaults, so an absent key keeps what SourceResponse
    // starts with.
    response.min_interval_minutes = section.whole_number("min_interval_minutes", response.min_interval_minutes);
    response.expiry_hours = section.number("expiry_hours", response.expiry_hours);
    response.name_prefix = section.text("name_prefix", response.name_prefix);
    if (response.svm.empty()) section.problem(fmt::format("'{}' must name the SVM of the volumes", section.key_path("svm")));
    if (response.volumes.empty())
        section.problem(fmt::format("'{}' must list at least one volume", section.key_path("volumes")));
    for (const auto& volume : response.volumes)
        if (volume.empty()) section.problem(fmt::format("'{}' holds an empty name", section.key_path("volumes")));
    // 0 is allowed here; a negative value is reported and replaced by the default.
    if (response.min_interval_minutes < 0) {
        section.problem(fmt::format("'{}' must not be negative, not {}", section.key_path("min_interval_minutes"),
                                    response.min_interval_minutes));
        response.min_interval_minutes = SourceResponse{}.min_interval_minutes;
    }
    // 0 is valid, and it is also what replaces a negative, infinite or NaN value, unlike the
    // interval above, which returns to its default.
    if (!(response.expiry_hours >= 0) || !std::isfinite(response.expiry_hours)) {
        section.problem(
            fmt::format("'{}' must not be negative, not {}", section.key_path("expiry_hours"), response.expiry_hours));
        response.expiry_hours = 0;
    }
    if (response.name_prefix.empty())
        section.problem(fmt::format("'{}' must not be empty", section.key_path("name_prefix")));
    return response;
}

}  // namespace

Checked<ResponseSettings> ResponseSettings::read_document(const Json& document) {
    ResponseSettings settings;
    const SectionReader response = SectionReader::of(document, "response");
    settings.dry_run = response.flag("dry_run", false);
    const SectionReader ontap = response.member_section("ontap");
    settings.ontap = read_ontap(ontap);
    // This is a copy, so anything reported through response after this line would not reach the
    // result.
    std::vector<std::string> problems = response.problems();

    const Json* sources = find_member(document, "audit_sources");
    if (sources && sources->is_array()) {
        for (std::size_t i = 0; i < sources->size(); ++i) {
            const Json& entry = (*sources)[i];
            // The index goes into the path, so a problem in the second source is reported under
            // audit_sources[1].response.
            const SectionReader section(find_member(entry, "response"), fmt::format("audit_sources[{}].response", i));
            if (section.present()) {
                const Json* name = find_member(entry, "name");
                // Read before the name is checked, so that a source without a name still has its
                // other problems reported.
                SourceResponse read = read_source_response(section);
                if (!name || !name->is_string() || name->get<std::string>().empty())
                    section.problem(fmt::format("'{}' belongs to a source without a name", section.path()));
                else if (section.problems().empty())
                    settings.sources[name->get<std::string>()] = std::move(read);
            }
            // Runs for skipped sources too, so their problems are not lost.
            problems.insert(problems.end(), section.problems().begin(), section.problems().end());
        }
    }
    // These checks depend on the sources read above, so they must follow the loop.
    if (settings.active()) {
        if (lower_ascii(settings.ontap.url.substr(0, 8)) != "https://")
            problems.emplace_back("'response.ontap.url' must be an https:// address");
        // A dry run may go without a credentials file.
        if (settings.ontap.credentials_file.empty() && !settings.dry_run)
            problems.emplace_back(
                "'response.ontap.credentials_file' must name the file with the ONTAP user's credentials");
    }
    return Checked<ResponseSettings>(std::move(settings), std::move(problems));
}

}  // namespace veyra
