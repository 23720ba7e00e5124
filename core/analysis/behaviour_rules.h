#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.h"

namespace veyra {

// The threat_detection.behaviour settings. Every rule is off unless `enabled` is on.
struct BehaviourSettings {
    bool enabled = false;
    double window_seconds = 60;
    std::int64_t mass_threshold = 100;
    std::int64_t rename_threshold = 20;
    std::vector<std::string> canary_files;  // wildcard patterns over file paths; empty: no canary rule
    std::vector<std::string> ignore_users;  // compared without regard to case
    std::int64_t max_tracked_users = 10'000;

    // Reads threat_detection.behaviour (absent or null: the defaults); a value of the wrong kind or out
    // of range is a wrong key.
    static BehaviourSettings read(const SectionReader& behaviour);
    // The same from the threat_detection section; throws ConfigError naming every wrong key.
    static BehaviourSettings from_threat_config(const Json& threat_detection);
};

// What the rules read of one audit event. The views belong to the caller and need to live only for
// the call, so any event representation can feed the rules without copying.
struct BehaviourEvent {
    std::string_view source;
    std::optional<std::string_view> user;
    std::optional<std::int64_t> event_id;
    std::int64_t time_micros = 0;  // time_created, microseconds since the Unix epoch
    std::string_view object_name;  // with its volume prefix
    std::string_view file_path;    // object_name without the volume prefix; may be empty
    std::string_view old_path;     // renames only
    std::string_view new_path;     // renames only
    std::string_view access_mask;  // hexadecimal, with or without "0x"
};

// One finding of a behaviour rule, with the columns of a stored threat detection.
struct BehaviourFinding {
    std::string threat_type;
    std::string severity;
    double confidence_score = 0;
    std::string detection_rule;
    std::string detection_reason;
    std::vector<std::string> affected_files;
    std::optional<std::string> user;  // the one affected user; absent when the events named none
    std::string source_system;
    std::string attack_vector;
    std::string raw_detection_data;  // stored JSON text
};

// Rules over many events of one user: mass renames and deletes, renames to one new extension, and
// writes to decoy files. State is kept per source and user by the events' own times, so the outcome
// does not depend on how the events are split into calls. Not thread-safe: one caller feeds it.
class BehaviourRules {
public:
    explicit BehaviourRules(BehaviourSettings settings);
    ~BehaviourRules();
    BehaviourRules(BehaviourRules&&) noexcept;
    BehaviourRules& operator=(BehaviourRules&&) noexcept;

    const BehaviourSettings& settings() const;
    bool enabled() const;

    // Feeds one event; appends the findings it completes. Amortised O(1).
    void observe(const BehaviourEvent& event, std::vector<BehaviourFinding>& findings);

    // What the events after a checkpoint did can be taken back: a caller whose store of those events
    // and findings failed rolls back, so that reading the same events again finds the same findings
    // instead of a rule already silenced by them. commit() keeps the changes.
    void checkpoint();
    void commit();
    void rollback();

    // How much state is held: users over all sources, and the names, extension counts and touches in
    // their windows.
    std::size_t tracked_users() const;
    std::size_t tracked_entries() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The bits of an access mask, or 0 when the text is not hexadecimal (an optional "0x" prefix and
// surrounding blanks allowed).
std::uint64_t parse_access_mask(std::string_view text);

}  // namespace veyra
