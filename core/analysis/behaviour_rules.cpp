#include "core/analysis/behaviour_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <list>
#include <unordered_map>
#include <unordered_set>

#include "core/analysis/audit_conversions.h"
#include "core/analysis/pattern_set.h"
#include "core/base/config.h"
#include "core/base/time_text.h"

namespace veyra {
namespace {

using Micros = std::int64_t;
constexpr Micros kNever = std::numeric_limits<Micros>::min();

constexpr std::int64_t kRenameEvent = 9999;
constexpr std::int64_t kDeleteIntentEvent = 4659;
constexpr std::int64_t kDeleteEvent = 4660;
constexpr std::int64_t kOpenEvent = 4656;
constexpr std::int64_t kAccessEvent = 4663;
constexpr std::uint64_t kModifyingAccess = 0x2 | 0x4 | 0x10000;  // write data, append data, delete

// How many of the files a finding lists, and how many recent renames and deletes a user keeps to pick them from.
constexpr std::size_t kListedFiles = 20;
constexpr std::size_t kRecentTouches = 32;

// ---- settings ----

std::string setting_name(std::string_view key) { return fmt::format("threat_detection.behaviour.{}", key); }

[[noreturn]] void bad_setting(std::string_view key, std::string_view expected, const Json& value) {
    throw ConfigError(
        fmt::format("'{}' must be {}, not {} {}", setting_name(key), expected, value.type_name(), value.dump()));
}

std::int64_t positive_whole_number(const Json& section, std::string_view key, std::int64_t fallback) {
    const Json* value = find_member(section, key);
    if (!value || value->is_null()) return fallback;
    if (value->is_number_integer() && value->get<std::int64_t>() >= 1) return value->get<std::int64_t>();
    if (value->is_number_float()) {
        const double number = value->get<double>();
        if (number >= 1 && number <= 9e18 && std::floor(number) == number) return static_cast<std::int64_t>(number);
    }
    bad_setting(key, "a whole number of at least 1", *value);
}

double positive_number(const Json& section, std::string_view key, double fallback) {
    const Json* value = find_member(section, key);
    if (!value || value->is_null()) return fallback;
    // Below a microsecond the window could not hold two distinct event times.
    if (value->is_number() && std::isfinite(value->get<double>()) && value->get<double>() >= 1e-6 &&
        value->get<double>() <= 1e9)
        return value->get<double>();
    bad_setting(key, "a number of seconds above 0", *value);
}

std::vector<std::string> text_list(const Json& section, std::string_view key) {
    std::vector<std::string> out;
    const Json* value = find_member(section, key);
    if (!value || value->is_null()) return out;
    if (!value->is_array()) bad_setting(key, "a list of texts", *value);
    for (const auto& element : *value) {
        if (!element.is_string()) bad_setting(key, "a list of texts", element);
        out.push_back(element.get<std::string>());
    }
    return out;
}

// ---- windows over event time ----

enum TouchKind : std::uint8_t { kRenameTouch = 0, kDeleteTouch = 1 };

std::uint64_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

// The keys are hashes already.
struct KeyHash {
    std::size_t operator()(std::uint64_t key) const noexcept { return static_cast<std::size_t>(key); }
};

// A queue whose front is consumed by an index, compacted once the consumed part dominates, so both
// ends cost O(1) amortised without a deque's fixed allocation per instance.
template <typename T>
class FifoQueue {
public:
    void push(const T& item) { items_.push_back(item); }
    bool empty() const { return head_ == items_.size(); }
    std::size_t size() const { return items_.size() - head_; }
    const T& front() const { return items_[head_]; }
    const T& back() const { return items_.back(); }
    void pop() {
        if (++head_ == items_.size()) {
            items_.clear();
            head_ = 0;
        } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        items_.clear();
        head_ = 0;
    }

private:
    std::vector<T> items_;
    std::size_t head_ = 0;
};

// The distinct keys touched within a sliding window of event time. A key counts once however often
// it is touched, and leaves when its latest touch falls out of the window. Times must not decrease.
class SlidingDistinct {
public:
    // Records the touch and returns how many distinct keys the window now holds.
    std::size_t touch(std::uint64_t key, Micros time, Micros window, TouchKind kind) {
        expire(time - window);
        auto [it, inserted] = latest_.try_emplace(key, time);
        if (!inserted) it->second = time;
        queue_.push({time, key, kind});
        ++events_[kind];
        return latest_.size();
    }

    void clear() {
        latest_.clear();
        queue_.clear();
        events_ = {};
    }

    std::size_t distinct() const { return latest_.size(); }
    std::size_t events(TouchKind kind) const { return events_[kind]; }
    Micros first_time() const { return queue_.empty() ? kNever : queue_.front().time; }
    Micros last_time() const { return queue_.empty() ? kNever : queue_.back().time; }
    std::size_t entries() const { return latest_.size() + queue_.size(); }

private:
    struct Touch {
        Micros time;
        std::uint64_t key;
        TouchKind kind;
    };

    // Touches older than cutoff leave; a touch at the cutoff itself is still within the window.
    void expire(Micros cutoff) {
        while (!queue_.empty() && queue_.front().time < cutoff) {
            const Touch& touch = queue_.front();
            --events_[touch.kind];
            if (auto it = latest_.find(touch.key); it != latest_.end() && it->second == touch.time) latest_.erase(it);
            queue_.pop();
        }
    }

    std::unordered_map<std::uint64_t, Micros, KeyHash> latest_;
    FifoQueue<Touch> queue_;
    std::array<std::size_t, 2> events_{};
};

// The later names of renamed files lead back to the name each file was first seen under, so a file
// renamed many times within the window is one file, not many.
class AliasMap {
public:
    std::uint64_t resolve(std::uint64_t path, Micros cutoff) const {
        const auto it = aliases_.find(path);
        return it != aliases_.end() && it->second.time >= cutoff ? it->second.root : path;
    }

    void add(std::uint64_t path, std::uint64_t root, Micros time) {
        aliases_.insert_or_assign(path, Alias{root, time});
        added_.push({time, path});
    }

    void expire(Micros cutoff) {
        while (!added_.empty() && added_.front().time < cutoff) {
            const Added& added = added_.front();
            if (auto it = aliases_.find(added.path); it != aliases_.end() && it->second.time == added.time)
                aliases_.erase(it);
            added_.pop();
        }
    }

    std::size_t entries() const { return aliases_.size() + added_.size(); }

private:
    struct Alias {
        std::uint64_t root;
        Micros time;
    };
    struct Added {
        Micros time;
        std::uint64_t path;
    };
    std::unordered_map<std::uint64_t, Alias, KeyHash> aliases_;
    FifoQueue<Added> added_;
};

// The renames of one user to one extension.
struct ExtensionWindow {
    std::string extension;
    std::uint64_t extension_hash = 0;
    SlidingDistinct files;
    Micros quiet_until = kNever;
    Micros last_touch = kNever;
};

// What a user has renamed or deleted lately.
struct Activity {
    AliasMap aliases;
    SlidingDistinct files;
    Micros mass_quiet_until = kNever;
    // Most recently touched first; an extension leaves once its latest rename is older than the window.
    std::list<ExtensionWindow> extensions;
    std::unordered_map<std::uint64_t, std::list<ExtensionWindow>::iterator, KeyHash> extension_index;

    struct Recent {
        std::string path;
        std::uint64_t extension_hash = 0;  // of the new name for a rename; 0 for a delete
    };
    std::array<Recent, kRecentTouches> recent;
    std::size_t recent_next = 0;
    std::size_t recent_count = 0;

    void remember(std::string_view path, std::uint64_t extension_hash) {
        Recent& slot = recent[recent_next];
        slot.path.assign(path);
        slot.extension_hash = extension_hash;
        recent_next = (recent_next + 1) % kRecentTouches;
        if (recent_count < kRecentTouches) ++recent_count;
    }

    // Up to kListedFiles distinct recent paths, newest first; only renames to that extension when one is given.
    std::vector<std::string> recent_files(std::uint64_t extension_hash) const {
        std::vector<std::string> listed;
        for (std::size_t i = 1; i <= recent_count && listed.size() < kListedFiles; ++i) {
            const Recent& r = recent[(recent_next + kRecentTouches - i) % kRecentTouches];
            if (extension_hash != 0 && r.extension_hash != extension_hash) continue;
            if (std::find(listed.begin(), listed.end(), r.path) == listed.end()) listed.push_back(r.path);
        }
        return listed;
    }

    std::size_t entries() const {
        std::size_t n = aliases.entries() + files.entries();
        for (const auto& window : extensions) n += 1 + window.files.entries();
        return n;
    }
};

struct UserState {
    std::string name;
    bool named = false;
    bool ignored = false;
    Micros last_seen = kNever;
    Micros canary_quiet_until = kNever;
    std::unique_ptr<Activity> activity;  // only for users who rename or delete
};

struct SourceState {
    std::string name;
    std::list<UserState> users;                                                  // most recently seen first
    std::unordered_map<std::string_view, std::list<UserState>::iterator> index;  // keys view UserState::name
    Micros now = kNever;
};

std::string time_text(Micros micros) { return iso_text(TimestampTz{micros, 0}); }

// A number as the operator wrote it: 60 stays 60, 0.5 stays 0.5.
Json seconds_json(double seconds) {
    if (std::floor(seconds) == seconds && std::fabs(seconds) < 9e15) return Json(static_cast<std::int64_t>(seconds));
    return Json(seconds);
}

Json user_json(const UserState& user) { return user.named ? Json(user.name) : Json(nullptr); }

}  // namespace

// ---- settings ----

BehaviourSettings BehaviourSettings::from_threat_config(const Json& threat_detection) {
    BehaviourSettings settings;
    const Json* section = find_member(threat_detection, "behaviour");
    if (!section || section->is_null()) return settings;
    if (!section->is_object())
        throw ConfigError(fmt::format("'threat_detection.behaviour' must be an object, not {}", section->type_name()));
    settings.enabled = get_flag(*section, "enabled", false);
    settings.window_seconds = positive_number(*section, "window_seconds", settings.window_seconds);
    settings.mass_threshold = positive_whole_number(*section, "mass_threshold", settings.mass_threshold);
    settings.rename_threshold = positive_whole_number(*section, "rename_threshold", settings.rename_threshold);
    settings.canary_files = text_list(*section, "canary_files");
    settings.ignore_users = text_list(*section, "ignore_users");
    settings.max_tracked_users = positive_whole_number(*section, "max_tracked_users", settings.max_tracked_users);
    return settings;
}

std::uint64_t parse_access_mask(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty() || text.size() > 16) return 0;
    std::uint64_t mask = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return 0;
        mask = mask << 4 | digit;
    }
    return mask;
}

// ---- the rules ----

struct BehaviourRules::State {
    BehaviourSettings settings;
    Micros window = 0;
    std::optional<PatternSet> canaries;
    std::unordered_set<std::string> ignored_users;  // lower case
    std::unordered_map<std::string, std::unique_ptr<SourceState>> sources;
    SourceState* last_source = nullptr;

    explicit State(BehaviourSettings s) : settings(std::move(s)) {
        window = std::max<Micros>(1, std::llround(settings.window_seconds * 1e6));
        if (!settings.canary_files.empty()) canaries.emplace(settings.canary_files);
        for (const auto& user : settings.ignore_users) ignored_users.insert(lower_text(user));
    }

    SourceState& source_for(std::string_view name) {
        if (last_source && last_source->name == name) return *last_source;
        auto it = sources.find(std::string(name));
        if (it == sources.end()) {
            auto state = std::make_unique<SourceState>();
            state->name = std::string(name);
            it = sources.emplace(state->name, std::move(state)).first;
        }
        last_source = it->second.get();
        return *last_source;
    }

    // The user's state, moved to the front of the source's recency list; a new user may push out
    // the least recently seen one.
    UserState& user_for(SourceState& source, const std::optional<std::string_view>& user) {
        const std::string_view name = user.value_or(std::string_view{});
        if (const auto it = source.index.find(name); it != source.index.end()) {
            source.users.splice(source.users.begin(), source.users, it->second);
            return source.users.front();
        }
        while (!source.users.empty() && source.users.size() >= static_cast<std::size_t>(settings.max_tracked_users))
            drop_least_recent(source);
        UserState& state = source.users.emplace_front();
        state.name = std::string(name);
        state.named = user.has_value() && !name.empty();
        state.ignored = !ignored_users.empty() && ignored_users.count(lower_text(name)) > 0;
        source.index.emplace(std::string_view(state.name), source.users.begin());
        return state;
    }

    static void drop_least_recent(SourceState& source) {
        source.index.erase(std::string_view(source.users.back().name));
        source.users.pop_back();
    }

    // Users idle for longer than the window hold nothing that could still count.
    void drop_idle(SourceState& source, const UserState& current) const {
        while (!source.users.empty()) {
            const UserState& last = source.users.back();
            if (&last == &current) break;
            if (last.last_seen >= source.now - window && last.last_seen <= source.now + window) break;
            drop_least_recent(source);
        }
    }

    BehaviourFinding finding(const SourceState& source, const UserState& user, double confidence, const char* rule,
                             std::string reason, std::vector<std::string> files, const Json& raw) const {
        BehaviourFinding f;
        f.threat_type = "ransomware";
        f.severity = "critical";
        f.confidence_score = confidence;
        f.detection_rule = rule;
        f.detection_reason = std::move(reason);
        f.affected_files = std::move(files);
        if (user.named) f.user = user.name;
        f.source_system = source.name;
        f.attack_vector = "file_encryption";
        f.raw_detection_data = compact_json(raw);
        return f;
    }

    std::string window_text() const { return seconds_json(settings.window_seconds).dump(); }

    void check_canary(const BehaviourEvent& event, bool rename, Micros time, const SourceState& source, UserState& user,
                      std::vector<BehaviourFinding>& findings) const {
        if (time < user.canary_quiet_until) return;
        std::string_view path = event.file_path.empty() ? event.object_name : event.file_path;
        auto pattern = canaries->match(path);
        // Renaming the decoy away touches it as much as writing it: its old name is the one configured.
        if (!pattern && rename && !event.old_path.empty()) {
            path = strip_volume_prefix(event.old_path);
            pattern = canaries->match(path);
        }
        if (!pattern) return;
        const char* operation = rename                                                                     ? "rename"
                                : (event.event_id == kDeleteEvent || event.event_id == kDeleteIntentEvent) ? "delete"
                                                                                                           : "write";
        Json raw = Json::object();
        raw["pattern"] = std::string(*pattern);
        raw["file_path"] = std::string(path);
        raw["operation"] = operation;
        raw["event_id"] = event.event_id ? Json(*event.event_id) : Json(nullptr);
        raw["access_mask"] = event.access_mask.empty() ? Json(nullptr) : Json(std::string(event.access_mask));
        raw["user"] = user_json(user);
        raw["event_time"] = time_text(time);
        findings.push_back(finding(source, user, 1.0, "canary_file_modified",
                                   fmt::format("Canary file modified: {}", path), {std::string(path)}, raw));
        user.canary_quiet_until = time + window;
    }

    void count_file(Activity& activity, std::uint64_t root, TouchKind kind, Micros time, const SourceState& source,
                    const UserState& user, std::vector<BehaviourFinding>& findings) const {
        if (time < activity.mass_quiet_until) return;
        SlidingDistinct& files = activity.files;
        const std::size_t n = files.touch(root, time, window, kind);
        if (n < static_cast<std::size_t>(settings.mass_threshold)) return;
        Json raw = Json::object();
        raw["user"] = user_json(user);
        raw["distinct_files"] = n;
        raw["renames"] = files.events(kRenameTouch);
        raw["deletes"] = files.events(kDeleteTouch);
        raw["mass_threshold"] = settings.mass_threshold;
        raw["window_seconds"] = seconds_json(settings.window_seconds);
        raw["first_event_time"] = time_text(files.first_time());
        raw["last_event_time"] = time_text(files.last_time());
        findings.push_back(finding(source, user, 0.85, "mass_file_modification",
                                   fmt::format("Mass file modification: {} renamed or deleted {} files in {}s",
                                               user.named ? user.name : "Unknown", n, window_text()),
                                   activity.recent_files(0), raw));
        files.clear();
        activity.mass_quiet_until = time + window;
    }

    void count_rename(Activity& activity, std::string extension, std::uint64_t extension_hash, std::uint64_t file,
                      Micros time, const SourceState& source, const UserState& user,
                      std::vector<BehaviourFinding>& findings) const {
        auto found = activity.extension_index.find(extension_hash);
        if (found == activity.extension_index.end()) {
            activity.extensions.emplace_front();
            activity.extensions.front().extension = std::move(extension);
            activity.extensions.front().extension_hash = extension_hash;
            found = activity.extension_index.emplace(extension_hash, activity.extensions.begin()).first;
        } else {
            activity.extensions.splice(activity.extensions.begin(), activity.extensions, found->second);
        }
        ExtensionWindow& ext = activity.extensions.front();
        ext.last_touch = time;
        // One stale extension leaves per rename, so the list never holds more than the window's renames.
        if (activity.extensions.size() > 1 && activity.extensions.back().last_touch < time - window) {
            activity.extension_index.erase(activity.extensions.back().extension_hash);
            activity.extensions.pop_back();
        }
        if (time < ext.quiet_until) return;
        const std::size_t n = ext.files.touch(file, time, window, kRenameTouch);
        if (n < static_cast<std::size_t>(settings.rename_threshold)) return;
        Json raw = Json::object();
        raw["user"] = user_json(user);
        raw["extension"] = ext.extension;
        raw["files"] = n;
        raw["renames"] = ext.files.events(kRenameTouch);
        raw["rename_threshold"] = settings.rename_threshold;
        raw["window_seconds"] = seconds_json(settings.window_seconds);
        raw["first_event_time"] = time_text(ext.files.first_time());
        raw["last_event_time"] = time_text(ext.files.last_time());
        findings.push_back(finding(
            source, user, 0.9, "rename_to_new_extension",
            fmt::format("Files renamed to a new extension: .{} ({} files in {}s)", ext.extension, n, window_text()),
            activity.recent_files(extension_hash), raw));
        ext.files.clear();
        ext.quiet_until = time + window;
    }

    void observe(const BehaviourEvent& event, std::vector<BehaviourFinding>& findings) {
        const std::int64_t id = event.event_id.value_or(0);
        const bool rename = id == kRenameEvent;
        const bool deletion = id == kDeleteIntentEvent || id == kDeleteEvent;
        const bool write = canaries && (id == kAccessEvent || id == kOpenEvent) &&
                           (parse_access_mask(event.access_mask) & kModifyingAccess) != 0;
        if (!rename && !deletion && !write) return;  // reads and the rest concern no rule

        SourceState& source = source_for(event.source);
        Micros time = event.time_micros;
        // A clock set back by more than a window starts the source's time afresh.
        if (source.now == kNever || time > source.now || time < source.now - window) source.now = time;
        UserState& user = user_for(source, event.user);
        if (user.last_seen != kNever && time < user.last_seen) {
            if (user.last_seen - time > window) {
                user.activity.reset();
                user.canary_quiet_until = kNever;
            } else {
                time = user.last_seen;  // slightly out of order: counted as simultaneous, so windows stay ordered
            }
        }
        user.last_seen = time;
        if (!user.ignored) {
            if (canaries) check_canary(event, rename, time, source, user, findings);
            if (rename || deletion) count(event, rename, time, source, user, findings);
        }
        drop_idle(source, user);
    }

    void count(const BehaviourEvent& event, bool rename, Micros time, const SourceState& source, UserState& user,
               std::vector<BehaviourFinding>& findings) const {
        std::string_view old_name;
        std::string_view new_name;
        if (rename) {
            new_name = strip_volume_prefix(event.new_path.empty() ? event.object_name : event.new_path);
            old_name = event.old_path.empty() ? new_name : strip_volume_prefix(event.old_path);
        } else {
            old_name = event.object_name.empty() ? event.file_path : strip_volume_prefix(event.object_name);
        }
        if (old_name.empty()) return;
        if (!user.activity) user.activity = std::make_unique<Activity>();
        Activity& activity = *user.activity;
        activity.aliases.expire(time - window);
        const std::uint64_t root = activity.aliases.resolve(hash_text(old_name), time - window);
        if (rename && !new_name.empty() && new_name != old_name) activity.aliases.add(hash_text(new_name), root, time);

        std::string extension;
        std::uint64_t extension_hash = 0;
        if (rename && !event.old_path.empty() && !event.new_path.empty()) {
            extension = path_suffix(event.new_path);
            if (!extension.empty() && extension != path_suffix(event.old_path))
                extension_hash = hash_text(extension) | 1;
        }
        activity.remember(rename ? (event.file_path.empty() ? new_name : event.file_path) : old_name, extension_hash);
        count_file(activity, root, rename ? kRenameTouch : kDeleteTouch, time, source, user, findings);
        // Files are told apart by their new names here: an application that saves by renaming a fresh
        // temporary file over the document renames many files, but always to the same one.
        if (extension_hash != 0)
            count_rename(activity, std::move(extension), extension_hash, hash_text(new_name), time, source, user,
                         findings);
    }
};

BehaviourRules::BehaviourRules(BehaviourSettings settings) : state_(std::make_unique<State>(std::move(settings))) {}
BehaviourRules::~BehaviourRules() = default;
BehaviourRules::BehaviourRules(BehaviourRules&&) noexcept = default;
BehaviourRules& BehaviourRules::operator=(BehaviourRules&&) noexcept = default;

const BehaviourSettings& BehaviourRules::settings() const { return state_->settings; }
bool BehaviourRules::enabled() const { return state_->settings.enabled; }

void BehaviourRules::observe(const BehaviourEvent& event, std::vector<BehaviourFinding>& findings) {
    if (state_->settings.enabled) state_->observe(event, findings);
}

std::size_t BehaviourRules::tracked_users() const {
    std::size_t n = 0;
    for (const auto& [name, source] : state_->sources) n += source->users.size();
    return n;
}

std::size_t BehaviourRules::tracked_entries() const {
    std::size_t n = 0;
    for (const auto& [name, source] : state_->sources)
        for (const auto& user : source->users)
            if (user.activity) n += user.activity->entries();
    return n;
}

}  // namespace veyra
