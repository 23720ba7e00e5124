#include "core/analysis/behaviour_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/analysis/audit_conversions.h"
#include "core/analysis/pattern_set.h"
#include "core/base/config.h"
#include "core/base/time_text.h"
#include "core/base/utf8.h"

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

// How many of the files a finding lists, and how many recent renames and deletes of a source are kept to
// pick them from.
constexpr std::size_t kListedFiles = 20;
constexpr std::size_t kRecentTouches = 1024;
// A hard bound on the touches a source keeps, whatever the event rate: beyond it the oldest leave
// early, which only shortens the window under a load far above any real storage system's.
constexpr std::size_t kTouchesPerTrackedUser = 32;

// ---- settings ----

std::int64_t positive_whole_number(const SectionReader& section, std::string_view key, std::int64_t fallback) {
    const Json* value = section.member(key);
    if (!value) return fallback;
    if (value->is_number_integer() && value->get<std::int64_t>() >= 1) return value->get<std::int64_t>();
    if (value->is_number_float()) {
        const double number = value->get<double>();
        if (number >= 1 && number <= 9e18 && std::floor(number) == number) return static_cast<std::int64_t>(number);
    }
    section.wrong(key, "a whole number of at least 1", *value);
    return fallback;
}

double positive_number(const SectionReader& section, std::string_view key, double fallback) {
    const Json* value = section.member(key);
    if (!value) return fallback;
    // Below a microsecond the window could not hold two distinct event times.
    if (value->is_number() && std::isfinite(value->get<double>()) && value->get<double>() >= 1e-6 &&
        value->get<double>() <= 1e9)
        return value->get<double>();
    section.wrong(key, "a number of seconds above 0", *value);
    return fallback;
}

// ---- state kept per source ----

enum TouchKind : std::uint8_t { kRenameTouch = 0, kDeleteTouch = 1 };

std::uint64_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

// One well-spread, non-zero key from two values (splitmix64's finaliser).
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    std::uint64_t x = a * 0x9E3779B97F4A7C15ULL ^ b;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x != 0 ? x : 1;
}

// An open-addressing table of non-zero, well-spread 64-bit keys: one probe sequence in one array per
// look-up, no allocation per entry, and erasure by backward shift so no tombstones pile up. It
// shrinks again once mostly empty, so a burst does not keep its memory.
template <typename V>
class FlatTable {
public:
    V* find(std::uint64_t key) {
        if (size_ == 0) return nullptr;
        for (std::size_t i = key & mask_;; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (slots_[i].key == 0) return nullptr;
        }
    }

    // The value under key, value-initialised when new, and whether it was inserted.
    std::pair<V*, bool> insert(std::uint64_t key) {
        if ((size_ + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
        for (std::size_t i = key & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.key == key) return {&slot.value, false};
            if (slot.key == 0) {
                slot.key = key;
                slot.value = V{};
                ++size_;
                return {&slot.value, true};
            }
        }
    }

    void erase(std::uint64_t key) {
        if (size_ == 0) return;
        std::size_t hole = key & mask_;
        while (slots_[hole].key != key) {
            if (slots_[hole].key == 0) return;
            hole = (hole + 1) & mask_;
        }
        // Pull back every later entry of the run whose home lies at or before the hole.
        for (std::size_t j = (hole + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
            const std::size_t home = slots_[j].key & mask_;
            if (((j - home) & mask_) >= ((j - hole) & mask_)) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole].key = 0;
        --size_;
        if (slots_.size() > 64 && size_ * 8 < slots_.size()) rehash(slots_.size() / 2);
    }

    // Starts loading the key's first slot, so that a look-up soon after finds it in cache.
    void prefetch(std::uint64_t key) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[key & mask_]);
    }

    std::size_t size() const { return size_; }

private:
    struct Slot {
        std::uint64_t key = 0;
        V value{};
    };

    void rehash(std::size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        mask_ = capacity - 1;
        for (const Slot& slot : old) {
            if (slot.key == 0) continue;
            std::size_t i = slot.key & mask_;
            while (slots_[i].key != 0) i = (i + 1) & mask_;
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
};

// The names seen within the window, in one word each: 40 bits of the name's key and the 24-bit
// number of its latest touch. Half the size of a key and a time, so the table a busy source needs
// stays in cache longer. With 100,000 names in a window, a name wrongly taken for one already seen
// (the same 40 bits) is about one look-up in ten million.
class NameSet {
public:
    static constexpr std::uint32_t kTouchBits = 24;
    static constexpr std::uint32_t kTouchMask = (1U << kTouchBits) - 1;

    // Records the touch as the name's latest; true when the name was there already.
    bool touch(std::uint64_t key, std::uint32_t touch_number) {
        if ((size_ + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(64, slots_.size() * 2));
        const std::uint64_t print = fingerprint(key);
        const std::uint64_t entry = print << kTouchBits | (touch_number & kTouchMask);
        for (std::size_t i = print & mask_;; i = (i + 1) & mask_) {
            if (slots_[i] == 0) {
                slots_[i] = entry;
                ++size_;
                return false;
            }
            if (slots_[i] >> kTouchBits == print) {
                slots_[i] = entry;
                return true;
            }
        }
    }

    // Forgets the name when that touch is still its latest.
    void forget(std::uint64_t key, std::uint32_t touch_number) {
        if (size_ == 0) return;
        const std::uint64_t entry = fingerprint(key) << kTouchBits | (touch_number & kTouchMask);
        std::size_t hole = fingerprint(key) & mask_;
        while (slots_[hole] != entry) {
            if (slots_[hole] == 0) return;
            hole = (hole + 1) & mask_;
        }
        // Pull back every later entry of the run whose home lies at or before the hole.
        for (std::size_t j = (hole + 1) & mask_; slots_[j] != 0; j = (j + 1) & mask_) {
            const std::size_t home = (slots_[j] >> kTouchBits) & mask_;
            if (((j - home) & mask_) >= ((j - hole) & mask_)) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = 0;
        --size_;
        if (slots_.size() > 1024 && size_ * 8 < slots_.size()) rehash(slots_.size() / 2);
    }

    void prefetch(std::uint64_t key) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[fingerprint(key) & mask_]);
    }

    std::size_t size() const { return size_; }

private:
    static std::uint64_t fingerprint(std::uint64_t key) {
        const std::uint64_t print = key >> kTouchBits;
        return print != 0 ? print : 1;
    }

    void rehash(std::size_t capacity) {
        std::vector<std::uint64_t> old(capacity, 0);
        old.swap(slots_);
        mask_ = capacity - 1;
        for (const std::uint64_t entry : old) {
            if (entry == 0) continue;
            std::size_t i = (entry >> kTouchBits) & mask_;
            while (slots_[i] != 0) i = (i + 1) & mask_;
            slots_[i] = entry;
        }
    }

    std::vector<std::uint64_t> slots_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
};

// A queue whose front is consumed by an index and compacted once the consumed part dominates.
template <typename T>
class FifoQueue {
public:
    void push(const T& item) { items_.push_back(item); }
    bool empty() const { return head_ == items_.size(); }
    std::size_t size() const { return items_.size() - head_; }
    const T& front() const { return items_[head_]; }
    void pop() {
        if (++head_ == items_.size()) {
            items_.clear();
            head_ = 0;
        } else if (head_ >= 1024 && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        if (items_.capacity() > 4096 && items_.size() * 8 < items_.capacity()) items_.shrink_to_fit();
    }

private:
    std::vector<T> items_;
    std::size_t head_ = 0;
};

// A count of files within the window. A file counts from the touch that first named it within the
// window until that touch leaves it; the touches that counted carry the count's serial, so starting
// the count again after a finding takes a new serial instead of a sweep.
struct WindowCount {
    std::uint64_t serial = 0;
    std::uint32_t files = 0;
    std::array<std::uint32_t, 2> events{};  // by TouchKind
    Micros first = kNever;                  // first counted touch since the count was last empty
    Micros quiet_until = kNever;            // a finding silences the rule for one window
};

struct ExtensionCount {
    WindowCount count;
    std::uint32_t last_touch = 0;  // number of the latest touch
};

struct UserState {
    std::uint64_t id = 0;  // unique within the source; 0 marks a free slot
    std::uint64_t name_key = 0;
    std::string name;
    bool named = false;
    bool ignored = false;
    std::uint64_t stamp = 0;  // of the user's latest entry in the recency queue
    Micros last_seen = kNever;
    Micros canary_quiet_until = kNever;
    WindowCount mass;
};

// One rename or delete, kept until it leaves the window; what it added is taken out again when it
// does, unless a later touch has renewed it.
struct Touch {
    Micros time = 0;
    std::uint64_t user_id = 0;
    std::uint64_t old_key = 0;        // the name touched (the old name of a rename)
    std::uint64_t new_key = 0;        // the new name of a rename; 0 when none
    std::uint64_t mass_serial = 0;    // 0: not counted (the rule was quiet)
    std::uint64_t extension_key = 0;  // 0: no rename to a new extension
    std::uint64_t extension_serial = 0;
    std::uint32_t slot = 0;
    std::uint32_t number = 0;  // in arrival order
    TouchKind kind = kRenameTouch;
    bool new_file = false;            // named no file seen within the window
    bool new_extension_file = false;  // gave the extension to a name not seen within the window
};

struct Recent {
    std::uint64_t user_id = 0;
    std::uint64_t extension_hash = 0;  // of the new name for a rename to a new extension; 0 otherwise
    std::string path;
};

struct SourceState {
    std::string name;
    Micros now = kNever;  // the latest event time seen
    std::vector<UserState> users;
    std::vector<std::uint32_t> free_slots;
    std::size_t live_users = 0;
    FlatTable<std::uint32_t> user_slots;  // name key -> slot
    // Every event of a user pushes a sighting; the front sighting that is still the user's latest
    // names the least recently seen user, so eviction is O(1) amortised without a linked list.
    struct Seen {
        std::uint64_t stamp;
        Micros time;
        std::uint32_t slot;
    };
    FifoQueue<Seen> recency;
    std::uint64_t next_stamp = 0;
    std::uint64_t next_user_id = 1;
    // (user, file name) -> latest touch. A rename's old and new names are both seen, so a file
    // renamed back and forth or along a chain of names, and then deleted, is one file.
    NameSet names;
    FlatTable<ExtensionCount> extensions;  // (user, extension) -> count
    FifoQueue<Touch> touches;
    std::uint32_t next_touch = 0;
    std::vector<Recent> recent = std::vector<Recent>(kRecentTouches);
    std::size_t recent_next = 0;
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

BehaviourSettings BehaviourSettings::read(const SectionReader& behaviour) {
    BehaviourSettings settings;
    if (!behaviour.present()) return settings;
    settings.enabled = behaviour.flag("enabled", false);
    settings.window_seconds = positive_number(behaviour, "window_seconds", settings.window_seconds);
    settings.mass_threshold = positive_whole_number(behaviour, "mass_threshold", settings.mass_threshold);
    settings.rename_threshold = positive_whole_number(behaviour, "rename_threshold", settings.rename_threshold);
    settings.canary_files = behaviour.text_list("canary_files");
    settings.ignore_users = behaviour.text_list("ignore_users");
    settings.max_tracked_users = positive_whole_number(behaviour, "max_tracked_users", settings.max_tracked_users);
    return settings;
}

BehaviourSettings BehaviourSettings::from_threat_config(const Json& threat_detection) {
    const SectionReader section(&threat_detection, "threat_detection");
    BehaviourSettings settings = read(section.member_section("behaviour"));
    section.throw_if_wrong();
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
    std::size_t max_users = 0;
    std::size_t max_touches = 0;
    std::optional<PatternSet> canaries;
    std::unordered_set<std::string> ignored_users;  // lower case
    std::unordered_map<std::string, std::unique_ptr<SourceState>> sources;
    SourceState* last_source = nullptr;
    bool checkpointing = false;
    std::unordered_map<std::string, std::unique_ptr<SourceState>> saved;  // null: the source was new
    std::uint64_t next_serial = 1;  // count serials are unique over all sources and users

    explicit State(BehaviourSettings s) : settings(std::move(s)) {
        window = std::max<Micros>(1, std::llround(settings.window_seconds * 1e6));
        max_users = static_cast<std::size_t>(settings.max_tracked_users);
        // Touch numbers must not repeat among the touches kept.
        max_touches =
            std::min<std::size_t>(max_users, NameSet::kTouchMask / 2 / kTouchesPerTrackedUser) * kTouchesPerTrackedUser;
        if (!settings.canary_files.empty()) canaries.emplace(settings.canary_files);
        for (const auto& user : settings.ignore_users) ignored_users.insert(lower_text(user));
    }

    SourceState& source_for(std::string_view name) {
        if (last_source && last_source->name == name) return *last_source;
        auto it = sources.find(std::string(name));
        if (checkpointing && !saved.count(std::string(name)))
            saved.emplace(std::string(name),
                          it == sources.end() ? nullptr : std::make_unique<SourceState>(*it->second));
        if (it == sources.end()) {
            auto state = std::make_unique<SourceState>();
            state->name = std::string(name);
            it = sources.emplace(state->name, std::move(state)).first;
        }
        last_source = it->second.get();
        return *last_source;
    }

    // A source's state is copied when the first event after the checkpoint reaches it, so a cycle
    // that brings a source nothing new costs nothing.
    void checkpoint() {
        saved.clear();
        checkpointing = true;
        last_source = nullptr;
    }

    void commit() {
        saved.clear();
        checkpointing = false;
    }

    void rollback() {
        for (auto& [name, state] : saved) {
            if (state)
                sources[name] = std::move(state);
            else
                sources.erase(name);
        }
        commit();
        last_source = nullptr;
    }

    // A clock set back by more than a window: what was counted before cannot be placed in time
    // against what follows, so the source starts afresh.
    void restart(SourceState& source) {
        auto fresh = std::make_unique<SourceState>();
        fresh->name = source.name;
        auto it = sources.find(source.name);
        it->second = std::move(fresh);
        last_source = it->second.get();
    }

    std::uint64_t new_serial() { return next_serial++; }

    // ---- users ----

    static std::uint64_t user_key(const std::optional<std::string_view>& user) {
        return mix(0x757365725F6B6579ULL, hash_text(user.value_or(std::string_view{})));
    }

    std::uint32_t user_slot(SourceState& source, const std::optional<std::string_view>& user, std::uint64_t key,
                            Micros time) {
        const std::string_view name = user.value_or(std::string_view{});
        if (std::uint32_t* found = source.user_slots.find(key)) {
            const std::uint32_t slot = *found;
            if (source.users[slot].name == name) return touch_user(source, slot, time);
            drop_user(source, slot);  // two names with one 64-bit hash: the newcomer takes the place
        }
        while (source.live_users >= max_users) drop_least_recent(source);
        std::uint32_t slot = 0;
        if (!source.free_slots.empty()) {
            slot = source.free_slots.back();
            source.free_slots.pop_back();
        } else {
            slot = static_cast<std::uint32_t>(source.users.size());
            source.users.emplace_back();
        }
        UserState& state = source.users[slot];
        state = UserState{};
        state.id = source.next_user_id++;
        state.name_key = key;
        state.name = std::string(name);
        state.named = user.has_value() && !name.empty();
        state.ignored = !ignored_users.empty() && ignored_users.count(lower_text(name)) > 0;
        state.mass.serial = new_serial();
        *source.user_slots.insert(key).first = slot;
        ++source.live_users;
        return touch_user(source, slot, time);
    }

    static std::uint32_t touch_user(SourceState& source, std::uint32_t slot, Micros time) {
        UserState& user = source.users[slot];
        user.last_seen = std::max(user.last_seen, time);
        user.stamp = ++source.next_stamp;
        source.recency.push({user.stamp, time, slot});
        return slot;
    }

    static void drop_user(SourceState& source, std::uint32_t slot) {
        UserState& user = source.users[slot];
        source.user_slots.erase(user.name_key);
        user = UserState{};
        source.free_slots.push_back(slot);
        --source.live_users;
    }

    static bool is_current(const SourceState& source, const SourceState::Seen& seen) {
        const UserState& user = source.users[seen.slot];
        return user.id != 0 && user.stamp == seen.stamp;
    }

    static void drop_least_recent(SourceState& source) {
        while (!source.recency.empty()) {
            const SourceState::Seen seen = source.recency.front();
            source.recency.pop();
            if (is_current(source, seen)) {
                drop_user(source, seen.slot);
                return;
            }
        }
    }

    // Users idle for longer than the window hold nothing that could still count.
    void drop_idle(SourceState& source, std::uint32_t current) const {
        while (!source.recency.empty()) {
            const SourceState::Seen seen = source.recency.front();
            if (seen.time >= source.now - window) return;  // no one at the front has been idle for a window
            if (is_current(source, seen)) {
                if (seen.slot == current || source.users[seen.slot].last_seen >= source.now - window) return;
                drop_user(source, seen.slot);
            }
            source.recency.pop();
        }
    }

    // ---- the window ----

    static void uncount(WindowCount& count, std::uint64_t serial, TouchKind kind, bool new_file) {
        if (count.serial != serial) return;
        --count.events[kind];
        if (new_file && --count.files == 0) count.first = kNever;
    }

    void expire(SourceState& source) const {
        const Micros cutoff = source.now - window;
        while (!source.touches.empty() &&
               (source.touches.front().time < cutoff || source.touches.size() > max_touches)) {
            const Touch touch = source.touches.front();
            source.touches.pop();
            source.names.forget(touch.old_key, touch.number);
            if (touch.new_key != 0) source.names.forget(touch.new_key, touch.number);
            UserState& user = source.users[touch.slot];
            if (touch.mass_serial != 0 && user.id == touch.user_id)
                uncount(user.mass, touch.mass_serial, touch.kind, touch.new_file);
            if (touch.extension_key != 0) {
                ExtensionCount* extension = source.extensions.find(touch.extension_key);
                if (!extension) continue;
                if (touch.extension_serial != 0)
                    uncount(extension->count, touch.extension_serial, touch.kind, touch.new_extension_file);
                if (extension->last_touch == touch.number) source.extensions.erase(touch.extension_key);
            }
        }
        // The next touch to leave will most likely leave with the next event: its entries are
        // fetched now, while that event is read.
        if (!source.touches.empty()) {
            const Touch& next = source.touches.front();
            source.names.prefetch(next.old_key);
            if (next.new_key != 0) source.names.prefetch(next.new_key);
            if (next.extension_key != 0) source.extensions.prefetch(next.extension_key);
            __builtin_prefetch(&source.users[next.slot]);
        }
    }

    // Counts the touch; true when the count reaches the threshold. Quiet counts take nothing.
    static bool add(WindowCount& count, Micros time, TouchKind kind, bool new_file, std::int64_t threshold,
                    std::uint64_t& serial_out) {
        if (time < count.quiet_until) return false;
        ++count.events[kind];
        if (new_file) {
            ++count.files;
            if (count.first == kNever) count.first = time;
        }
        serial_out = count.serial;
        return new_file && count.files >= static_cast<std::uint64_t>(threshold);
    }

    // After a finding the count starts again, and the rule stays quiet for one window.
    void restart_count(WindowCount& count, Micros time) {
        count.serial = new_serial();
        count.files = 0;
        count.events = {};
        count.first = kNever;
        count.quiet_until = time + window;
    }

    // The counted files were all touched at or after this time.
    Micros first_time(const WindowCount& count, Micros time) const { return std::max(count.first, time - window); }

    void remember(SourceState& source, std::uint64_t user_id, std::uint64_t extension_hash, std::string_view path) {
        Recent& slot = source.recent[source.recent_next];
        slot.user_id = user_id;
        slot.extension_hash = extension_hash;
        slot.path.assign(path);
        source.recent_next = (source.recent_next + 1) % kRecentTouches;
    }

    // Up to kListedFiles distinct recent paths of the user, newest first; only renames to that
    // extension when one is given.
    static std::vector<std::string> recent_files(const SourceState& source, std::uint64_t user_id,
                                                 std::uint64_t extension_hash) {
        std::vector<std::string> listed;
        for (std::size_t i = 1; i <= kRecentTouches && listed.size() < kListedFiles; ++i) {
            const Recent& r = source.recent[(source.recent_next + kRecentTouches - i) % kRecentTouches];
            if (r.user_id != user_id || (extension_hash != 0 && r.extension_hash != extension_hash)) continue;
            if (std::find(listed.begin(), listed.end(), r.path) == listed.end()) listed.push_back(r.path);
        }
        return listed;
    }

    // ---- findings ----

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

    struct CanaryHit {
        std::string_view path;
        std::string_view pattern;
    };

    std::optional<CanaryHit> canary_hit(const BehaviourEvent& event, bool rename) const {
        std::string_view path = event.file_path.empty() ? event.object_name : event.file_path;
        auto pattern = canaries->match(path);
        // Renaming the decoy away touches it as much as writing it: its old name is the one configured.
        if (!pattern && rename && !event.old_path.empty()) {
            path = strip_volume_prefix(event.old_path);
            pattern = canaries->match(path);
        }
        if (!pattern) return std::nullopt;
        return CanaryHit{path, *pattern};
    }

    void report_canary(const BehaviourEvent& event, const CanaryHit& hit, bool rename, Micros time,
                       const SourceState& source, UserState& user, std::vector<BehaviourFinding>& findings) const {
        if (time < user.canary_quiet_until) return;
        const std::string_view path = hit.path;
        const bool deletion = event.event_id == kDeleteEvent || event.event_id == kDeleteIntentEvent;
        Json raw = Json::object();
        raw["pattern"] = std::string(hit.pattern);
        raw["file_path"] = std::string(path);
        raw["operation"] = rename ? "rename" : deletion ? "delete" : "write";
        raw["event_id"] = event.event_id ? Json(*event.event_id) : Json(nullptr);
        raw["access_mask"] = event.access_mask.empty() ? Json(nullptr) : Json(std::string(event.access_mask));
        raw["user"] = user_json(user);
        raw["event_time"] = time_text(time);
        findings.push_back(finding(source, user, 1.0, "canary_file_modified",
                                   fmt::format("Canary file modified: {}", path), {std::string(path)}, raw));
        user.canary_quiet_until = time + window;
    }

    void report_mass(const SourceState& source, const UserState& user, Micros time,
                     std::vector<BehaviourFinding>& findings) const {
        const WindowCount& count = user.mass;
        Json raw = Json::object();
        raw["user"] = user_json(user);
        raw["distinct_files"] = count.files;
        raw["renames"] = count.events[kRenameTouch];
        raw["deletes"] = count.events[kDeleteTouch];
        raw["mass_threshold"] = settings.mass_threshold;
        raw["window_seconds"] = seconds_json(settings.window_seconds);
        raw["first_event_time"] = time_text(first_time(count, time));
        raw["last_event_time"] = time_text(time);
        findings.push_back(finding(source, user, 0.85, "mass_file_modification",
                                   fmt::format("Mass file modification: {} renamed or deleted {} files in {}s",
                                               user.named ? user.name : "Unknown", count.files, window_text()),
                                   recent_files(source, user.id, 0), raw));
    }

    void report_extension(const SourceState& source, const UserState& user, const WindowCount& count,
                          const std::string& extension, std::uint64_t extension_hash, Micros time,
                          std::vector<BehaviourFinding>& findings) const {
        Json raw = Json::object();
        raw["user"] = user_json(user);
        raw["extension"] = extension;
        raw["files"] = count.files;
        raw["renames"] = count.events[kRenameTouch];
        raw["rename_threshold"] = settings.rename_threshold;
        raw["window_seconds"] = seconds_json(settings.window_seconds);
        raw["first_event_time"] = time_text(first_time(count, time));
        raw["last_event_time"] = time_text(time);
        findings.push_back(finding(source, user, 0.9, "rename_to_new_extension",
                                   fmt::format("Files renamed to a new extension: .{} ({} files in {}s)", extension,
                                               count.files, window_text()),
                                   recent_files(source, user.id, extension_hash), raw));
    }

    // ---- one event ----

    void observe(const BehaviourEvent& event, std::vector<BehaviourFinding>& findings) {
        const std::int64_t id = event.event_id.value_or(0);
        const bool rename = id == kRenameEvent;
        const bool deletion = id == kDeleteIntentEvent || id == kDeleteEvent;
        std::optional<CanaryHit> canary;
        if (rename || deletion) {
            if (canaries) canary = canary_hit(event, rename);
        } else {
            // Of the other events only a write to a canary file concerns a rule.
            if (!canaries || (id != kAccessEvent && id != kOpenEvent) ||
                (parse_access_mask(event.access_mask) & kModifyingAccess) == 0)
                return;
            canary = canary_hit(event, false);
            if (!canary) return;
        }

        SourceState* source = &source_for(event.source);
        const Micros time = event.time_micros;
        if (source->now != kNever && time < source->now - window) {
            restart(*source);
            source = last_source;
        }
        if (source->now == kNever || time > source->now) source->now = time;
        const std::uint64_t key = user_key(event.user);
        source->user_slots.prefetch(key);
        expire(*source);
        const std::uint32_t slot = user_slot(*source, event.user, key, time);
        if (!source->users[slot].ignored) {
            if (canary) report_canary(event, *canary, rename, time, *source, source->users[slot], findings);
            if (rename || deletion) count(event, rename, time, *source, slot, findings);
        }
        drop_idle(*source, slot);
    }

    void count(const BehaviourEvent& event, bool rename, Micros time, SourceState& source, std::uint32_t slot,
               std::vector<BehaviourFinding>& findings) {
        std::string_view old_name;
        std::string_view new_name;
        if (rename) {
            new_name = strip_volume_prefix(event.new_path.empty() ? event.object_name : event.new_path);
            old_name = event.old_path.empty() ? new_name : strip_volume_prefix(event.old_path);
        } else {
            old_name = event.object_name.empty() ? event.file_path : strip_volume_prefix(event.object_name);
        }
        if (old_name.empty()) return;
        UserState& user = source.users[slot];
        Touch touch;
        touch.time = time;
        touch.user_id = user.id;
        touch.slot = slot;
        touch.kind = rename ? kRenameTouch : kDeleteTouch;
        touch.number = source.next_touch++;
        touch.old_key = mix(user.id, hash_text(old_name));
        if (rename && !new_name.empty() && new_name != old_name) touch.new_key = mix(user.id, hash_text(new_name));
        std::string extension;
        std::uint64_t extension_hash = 0;
        if (rename && !event.old_path.empty() && !event.new_path.empty()) {
            extension = path_suffix(event.new_path);
            if (!extension.empty() && extension != path_suffix(event.old_path)) {
                extension_hash = hash_text(extension);
                touch.extension_key = mix(user.id, extension_hash);
            }
        }
        // The table entries are most likely out of cache: their loads overlap with the copy below.
        source.names.prefetch(touch.old_key);
        if (touch.new_key != 0) source.names.prefetch(touch.new_key);
        if (touch.extension_key != 0) source.extensions.prefetch(touch.extension_key);
        const std::string_view shown = !rename ? old_name : !event.file_path.empty() ? event.file_path : new_name;
        remember(source, user.id, extension_hash, shown);

        const bool old_seen = source.names.touch(touch.old_key, touch.number);
        const bool new_seen = touch.new_key != 0 && source.names.touch(touch.new_key, touch.number);
        touch.new_file = !old_seen && !new_seen;

        if (add(user.mass, time, touch.kind, touch.new_file, settings.mass_threshold, touch.mass_serial)) {
            report_mass(source, user, time, findings);
            restart_count(user.mass, time);
        }
        if (extension_hash != 0) {
            ExtensionCount& ext = *source.extensions.insert(touch.extension_key).first;
            if (ext.count.serial == 0) ext.count.serial = new_serial();
            ext.last_touch = touch.number;
            // A name given the extension counts once: an application that saves by renaming a fresh
            // temporary file over the document renames many files, but always to the same name.
            touch.new_extension_file = !new_seen;
            if (add(ext.count, time, kRenameTouch, touch.new_extension_file, settings.rename_threshold,
                    touch.extension_serial)) {
                report_extension(source, user, ext.count, extension, extension_hash, time, findings);
                restart_count(ext.count, time);
            }
        }
        source.touches.push(touch);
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

void BehaviourRules::checkpoint() { state_->checkpoint(); }
void BehaviourRules::commit() { state_->commit(); }
void BehaviourRules::rollback() { state_->rollback(); }

std::size_t BehaviourRules::tracked_users() const {
    std::size_t n = 0;
    for (const auto& [name, source] : state_->sources) n += source->live_users;
    return n;
}

std::size_t BehaviourRules::tracked_entries() const {
    std::size_t n = 0;
    for (const auto& [name, source] : state_->sources)
        n += source->touches.size() + source->names.size() + source->extensions.size();
    return n;
}

}  // namespace veyra
