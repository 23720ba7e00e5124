/*
 * Finds a pattern that matches a name without running the full wildcard matcher on every pattern.
 * Construction sorts the patterns and splits them: a star followed by a literal goes into a trie
 * of reversed suffixes, and the rest get cheap screening data and are filed by the bytes a
 * matching name can end in. A lookup tries the trie, then the bucket of the name's last byte, then
 * the patterns with no known ending. The indexes refer to positions in the sorted list, so that
 * list must not change after construction.
 */
#include "core/analysis/pattern_set.h"

#include <algorithm>
#include <bitset>
#include <utility>

#include "core/base/utf8.h"
#include "core/analysis/wildcard.h"

namespace veyra {

namespace {

// The literal texts of a pattern as bytes. A literal that holds U+FFFD (written so, or made by a
// bad byte) may equal a bad byte of a name, so byte comparisons would not be exact: such a
// pattern is `opaque` and skips every shortcut.
struct Shape {
    bool opaque = false;
    bool star_then_literal = false;  // `*` followed by literal characters only
    std::vector<std::string> runs;   // the literal runs, split at every wildcard
    std::bitset<256> last_bytes;     // the bytes a matching name can end in; all set when unknown
};

// The bytes a name can end in when its last character belongs to the set pattern[open..close]:
// an ASCII character is its own last byte, so a plain ASCII set narrows them; anything else does not.
std::bitset<256> set_last_bytes(std::string_view pattern, std::size_t open, std::size_t close) {
    std::bitset<256> bytes;
    std::size_t pos = open + 1;
    // A negated set can accept characters outside ASCII, whose last byte is not known here.
    if (pattern[pos] == '!') return bytes.set();
    for (std::size_t i = pos; i < close; ++i)
        if (static_cast<unsigned char>(pattern[i]) >= 0x80) return bytes.set();
    while (pos < close) {
        const auto low = static_cast<unsigned char>(pattern[pos++]);
        auto high = low;
        // A dash is a range only with a character after it inside the set: a-c gives a, b and c,
        // while in [a-] the dash stands for itself.
        if (pos + 1 < close && pattern[pos] == '-') {
            high = static_cast<unsigned char>(pattern[pos + 1]);
            pos += 2;
        }
        for (unsigned c = low; c <= high; ++c) bytes.set(c);
    }
    return bytes;
}

// Cuts a pattern into literal runs and finds its possible last bytes. For ab*cd?ef[0-9] the runs
// are ab, cd, ef and an empty one, and the last bytes are the ten digits.
Shape analyse(std::string_view pattern) {
    Shape shape;
    shape.runs.emplace_back();
    std::size_t wildcards = 0;
    bool first_is_star = false;
    std::size_t pos = 0;
    // All set at the start, so an empty pattern counts as having no known ending and is still
    // tried on an empty name.
    shape.last_bytes.set();
    while (pos < pattern.size()) {
        const char c = pattern[pos];
        std::size_t close = std::string_view::npos;
        // A bracket that opens no complete set gets no end here and falls through to the literal
        // branch.
        if (c == '[') close = wildcard_set_end(pattern, pos);
        if (c == '*' || c == '?' || close != std::string_view::npos) {
            if (pos == 0) first_is_star = c == '*';
            ++wildcards;
            shape.runs.emplace_back();
            if (close != std::string_view::npos) {
                shape.last_bytes = set_last_bytes(pattern, pos, close);
                pos = close + 1;
            } else {
                shape.last_bytes.set();
                ++pos;
            }
            continue;
        }
        const std::size_t start = pos;
        if (decode_utf8(pattern, pos) == kReplacementCharacter) shape.opaque = true;
        shape.runs.back().append(pattern.substr(start, pos - start));
        // Each piece overwrites the result of the one before, so the last piece of the pattern
        // decides.
        shape.last_bytes.reset();
        shape.last_bytes.set(static_cast<unsigned char>(pattern[pos - 1]));
    }
    if (shape.opaque) {
        // One empty run makes every screening test pass, which leaves the decision to
        // wildcard_match.
        shape.runs.assign(1, std::string());
        shape.last_bytes.set();
    }
    shape.star_then_literal = !shape.opaque && first_is_star && wildcards == 1;
    return shape;
}

}  // namespace

PatternSet::PatternSet() : PatternSet(std::vector<std::string>{}) {}

PatternSet::PatternSet(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
    std::sort(patterns_.begin(), patterns_.end());
    // Removing duplicates needs the sorted order, and it leaves at most one pattern for each trie
    // node.
    patterns_.erase(std::unique(patterns_.begin(), patterns_.end()), patterns_.end());

    std::vector<std::pair<std::string_view, std::uint32_t>> suffixes;
    for (std::uint32_t index = 0; index < patterns_.size(); ++index) {
        Shape shape = analyse(patterns_[index]);
        if (shape.star_then_literal) {
            suffixes.emplace_back(std::string_view(patterns_[index]).substr(1), index);
            continue;
        }
        // Without a wildcard there is one run, which serves as both prefix and suffix.
        Screened entry{index, shape.runs.front(), shape.runs.back(), {}, {}};
        // Of the runs between the first and last, the longest is kept, the earlier one on a tie.
        for (std::size_t i = 1; i + 1 < shape.runs.size(); ++i)
            if (shape.runs[i].size() > entry.inner.size()) entry.inner = shape.runs[i];
        // Runs are signed one by one because bytes on either side of a wildcard need not be
        // adjacent in a name.
        for (const auto& run : shape.runs) {
            const PairSignature run_pairs = pair_signature(run);
            for (std::size_t w = 0; w < entry.pairs.size(); ++w) entry.pairs[w] |= run_pairs[w];
        }
        const auto entry_index = static_cast<std::uint32_t>(screened_.size());
        screened_.push_back(std::move(entry));
        if (shape.last_bytes.all()) {
            unanchored_.push_back(entry_index);
        } else {
            // A pattern ending in a set is filed under each byte it allows, so [0-9] puts it in
            // ten buckets.
            for (unsigned byte = 0; byte < 256; ++byte)
                if (shape.last_bytes.test(byte)) by_last_byte_[byte].push_back(entry_index);
        }
    }
    build_trie(suffixes);
}

void PatternSet::build_trie(const std::vector<std::pair<std::string_view, std::uint32_t>>& suffixes) {
    // Built with growable child lists first, then laid out flat with each node's edges sorted.
    std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> children(1);
    std::vector<std::uint32_t> terminal(1, kNone);
    for (const auto& [literal, index] : suffixes) {
        std::uint32_t node = 0;
        // Inserted from the last byte backwards: the suffix .ab becomes the path b, a, dot.
        for (std::size_t i = literal.size(); i-- > 0;) {
            const auto byte = static_cast<unsigned char>(literal[i]);
            auto& edges = children[node];
            auto found = std::find_if(edges.begin(), edges.end(), [&](const auto& e) { return e.first == byte; });
            if (found != edges.end()) {
                node = found->second;
                continue;
            }
            const auto child = static_cast<std::uint32_t>(children.size());
            // The edge is added before the child list grows, since growing it can invalidate the
            // edges reference.
            edges.emplace_back(byte, child);
            children.emplace_back();
            terminal.push_back(kNone);
            node = child;
        }
        // The pattern * has an empty suffix and so marks the root.
        terminal[node] = index;
    }
    nodes_.assign(children.size(), TrieNode{});
    root_children_.fill(kNone);
    for (std::uint32_t node = 0; node < children.size(); ++node) {
        auto& edges = children[node];
        // find_child's binary search relies on this order.
        std::sort(edges.begin(), edges.end());
        nodes_[node].pattern = terminal[node];
        nodes_[node].edges_begin = static_cast<std::uint32_t>(edge_bytes_.size());
        for (const auto& [byte, child] : edges) {
            edge_bytes_.push_back(byte);
            edge_targets_.push_back(child);
            // The root's edges are also spread over a 256-entry table, so the first step of a
            // lookup needs no search.
            if (node == 0) root_children_[byte] = child;
        }
        nodes_[node].edges_end = static_cast<std::uint32_t>(edge_bytes_.size());
    }
}

std::uint32_t PatternSet::find_child(const TrieNode& node, unsigned char byte) const {
    const unsigned char* first = edge_bytes_.data() + node.edges_begin;
    const unsigned char* last = edge_bytes_.data() + node.edges_end;
    const unsigned char* found;
    // Short edge lists are scanned; longer ones use binary search, whose result may be a larger
    // byte and so is checked for equality.
    if (last - first <= 8) {
        found = std::find(first, last, byte);
    } else {
        found = std::lower_bound(first, last, byte);
        if (found != last && *found != byte) found = last;
    }
    // Bytes and targets are parallel arrays, so an offset in one is valid in the other.
    return found == last ? kNone : edge_targets_[static_cast<std::size_t>(found - edge_bytes_.data())];
}

// Walks the name from its end and stops at the first marked node, so the shortest suffix wins:
// with *.b and *.a.b, the name x.a.b gives *.b.
std::optional<std::string_view> PatternSet::match_suffix(std::string_view name) const {
    const TrieNode* node = &nodes_[0];
    if (node->pattern != kNone) return patterns_[node->pattern];
    std::size_t i = name.size();
    std::uint32_t child = i == 0 ? kNone : root_children_[static_cast<unsigned char>(name[--i])];
    while (child != kNone) {
        node = &nodes_[child];
        if (node->pattern != kNone) return patterns_[node->pattern];
        if (i == 0) break;
        child = find_child(*node, static_cast<unsigned char>(name[--i]));
    }
    return std::nullopt;
}

// Hashes each pair of adjacent bytes to one of 256 bits. For ab, 97 * 37 + 98 = 3687, and its low
// eight bits are 103: word 1, bit 39.
PatternSet::PairSignature PatternSet::pair_signature(std::string_view text) {
    PairSignature signature{};
    for (std::size_t i = 1; i < text.size(); ++i) {
        const unsigned bit =
            (static_cast<unsigned char>(text[i - 1]) * 37u + static_cast<unsigned char>(text[i])) & 255u;
        signature[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    return signature;
}

bool PatternSet::screen_passes(const Screened& entry, std::string_view name, const PairSignature& name_pairs) const {
    // A pair in the pattern whose bit is missing from the name rules out a match; shared bits
    // prove nothing, as different pairs can collide.
    for (std::size_t w = 0; w < name_pairs.size(); ++w)
        if ((entry.pairs[w] & ~name_pairs[w]) != 0) return false;
    // The full matcher must still decide: aba has both the prefix and the suffix of ab*ba but is
    // too short to match.
    return name.ends_with(entry.suffix) && name.starts_with(entry.prefix) &&
           (entry.inner.empty() || name.find(entry.inner) != std::string_view::npos) &&
           wildcard_match(patterns_[entry.pattern], name);
}

std::optional<std::string_view> PatternSet::match(std::string_view name) const {
    if (auto hit = match_suffix(name)) return hit;
    if (screened_.empty()) return std::nullopt;
    const PairSignature name_pairs = pair_signature(name);
    // Patterns in these buckets end in a literal or a set and need at least one character, so an
    // empty name can skip them.
    if (!name.empty()) {
        for (std::uint32_t entry : by_last_byte_[static_cast<unsigned char>(name.back())])
            if (screen_passes(screened_[entry], name, name_pairs)) return patterns_[screened_[entry].pattern];
    }
    for (std::uint32_t entry : unanchored_)
        if (screen_passes(screened_[entry], name, name_pairs)) return patterns_[screened_[entry].pattern];
    return std::nullopt;
}

// Returns the first match in sorted order, which may be a different pattern from the one match
// returns when several fit.
std::optional<std::string_view> PatternSet::match_linear(std::string_view name) const {
    for (const std::string& pattern : patterns_)
        if (wildcard_match(pattern, name)) return pattern;
    return std::nullopt;
}

// Looks for the pattern's own text, with wildcards compared as plain characters.
bool PatternSet::contains(std::string_view pattern) const {
    return std::binary_search(patterns_.begin(), patterns_.end(), pattern, std::less<>{});
}

}  // namespace veyra
