/*
 * Matches names against a set of wildcard patterns without running the full matcher on each one.
 * The constructor sorts the patterns and splits them: a star followed by plain text goes into a
 * trie read from the last byte backwards, while the others keep literal pieces as a cheap screen
 * and are grouped by the last byte of their ending. A lookup walks the trie first, then the group
 * for the name's last byte, then the patterns without a usable ending. Returned views point into
 * the set's own strings, so they must not outlive it.
 */
#include "core/pattern_set.h"

#include <algorithm>
#include <utility>

#include "core/utf8.h"
#include "core/wildcard.h"

namespace veyra {

namespace {

// The literal texts of a pattern as bytes. A literal that holds U+FFFD (written so, or made by a
// bad byte) may equal a bad byte of a name, so byte comparisons would not be exact: such a
// pattern is `opaque` and skips every shortcut.
struct Shape {
    bool opaque = false;
    bool star_then_literal = false;  // `*` followed by literal characters only
    std::string prefix;              // literal run before the first wildcard
    std::string suffix;              // literal run after the last wildcard
    std::string inner;               // longest literal run between wildcards
};

// Text collects in the current run and each wildcard opens the next one, so `a*bc?d*` gives the
// runs `a`, `bc`, `d` and an empty one: prefix `a`, inner `bc`, no suffix.
Shape analyse(std::string_view pattern) {
    Shape shape;
    std::vector<std::string> runs(1);
    std::size_t wildcards = 0;
    bool first_is_star = false;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        const char c = pattern[pos];
        std::size_t close = std::string_view::npos;
        // A `[` for which no end is found does not count as a wildcard and stays literal text.
        if (c == '[') close = wildcard_set_end(pattern, pos);
        if (c == '*' || c == '?' || close != std::string_view::npos) {
            if (pos == 0) first_is_star = c == '*';
            ++wildcards;
            runs.emplace_back();
            pos = close != std::string_view::npos ? close + 1 : pos + 1;
            continue;
        }
        const std::size_t start = pos;
        if (decode_utf8(pattern, pos) == kReplacementCharacter) shape.opaque = true;
        runs.back().append(pattern.substr(start, pos - start));
    }
    // With its pieces left empty, an opaque pattern lands in unanchored_ and passes the screen
    // straight to wildcard_match.
    if (shape.opaque) return shape;
    shape.star_then_literal = first_is_star && wildcards == 1;
    shape.prefix = runs.front();
    shape.suffix = runs.back();
    // The first and last runs are already prefix and suffix; a pattern without wildcards has a
    // single run, so inner stays empty.
    for (std::size_t i = 1; i + 1 < runs.size(); ++i)
        if (runs[i].size() > shape.inner.size()) shape.inner = runs[i];
    return shape;
}

}  // namespace

// Delegates so that even an empty set gets its root node, which match_suffix reads
// unconditionally.
PatternSet::PatternSet() : PatternSet(std::vector<std::string>{}) {}

PatternSet::PatternSet(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
    // contains bisects this order, and dropping duplicates leaves one pattern per trie end node.
    std::sort(patterns_.begin(), patterns_.end());
    patterns_.erase(std::unique(patterns_.begin(), patterns_.end()), patterns_.end());

    std::vector<std::pair<std::string_view, std::uint32_t>> suffixes;
    for (std::uint32_t index = 0; index < patterns_.size(); ++index) {
        Shape shape = analyse(patterns_[index]);
        if (shape.star_then_literal) {
            // A lone `*` leaves an empty literal, which marks the root and so matches every name,
            // the empty one included.
            suffixes.emplace_back(std::string_view(patterns_[index]).substr(1), index);
            continue;
        }
        auto& bucket = shape.suffix.empty() ? unanchored_
                                            : by_last_byte_[static_cast<unsigned char>(shape.suffix.back())];
        // Buckets hold positions in screened_, not in patterns_, so the position is taken before
        // the entry is pushed.
        bucket.push_back(static_cast<std::uint32_t>(screened_.size()));
        screened_.push_back({index, std::move(shape.prefix), std::move(shape.suffix), std::move(shape.inner)});
    }
    build_trie(suffixes);
}

void PatternSet::build_trie(const std::vector<std::pair<std::string_view, std::uint32_t>>& suffixes) {
    // Built with growable child lists first, then laid out flat with each node's edges sorted.
    std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> children(1);
    std::vector<std::uint32_t> terminal(1, kNone);
    for (const auto& [literal, index] : suffixes) {
        std::uint32_t node = 0;
        for (std::size_t i = literal.size(); i-- > 0;) {
            const auto byte = static_cast<unsigned char>(literal[i]);
            auto& edges = children[node];
            auto found = std::find_if(edges.begin(), edges.end(), [&](const auto& e) { return e.first == byte; });
            if (found != edges.end()) {
                node = found->second;
                continue;
            }
            const auto child = static_cast<std::uint32_t>(children.size());
            // Done before children grows, since growing it may move the lists and leave `edges`
            // dangling.
            edges.emplace_back(byte, child);
            children.emplace_back();
            terminal.push_back(kNone);
            node = child;
        }
        terminal[node] = index;
    }
    nodes_.assign(children.size(), TrieNode{});
    root_children_.fill(kNone);
    for (std::uint32_t node = 0; node < children.size(); ++node) {
        auto& edges = children[node];
        // find_child bisects the longer ranges, so the bytes must ascend.
        std::sort(edges.begin(), edges.end());
        nodes_[node].pattern = terminal[node];
        nodes_[node].edges_begin = static_cast<std::uint32_t>(edge_bytes_.size());
        for (const auto& [byte, child] : edges) {
            edge_bytes_.push_back(byte);
            edge_targets_.push_back(child);
            if (node == 0) root_children_[byte] = child;
        }
        nodes_[node].edges_end = static_cast<std::uint32_t>(edge_bytes_.size());
    }
}

std::uint32_t PatternSet::find_child(const TrieNode& node, unsigned char byte) const {
    const unsigned char* first = edge_bytes_.data() + node.edges_begin;
    const unsigned char* last = edge_bytes_.data() + node.edges_end;
    const unsigned char* found;
    if (last - first <= 8) {
        found = std::find(first, last, byte);
    } else {
        found = std::lower_bound(first, last, byte);
        if (found != last && *found != byte) found = last;
    }
    return found == last ? kNone : edge_targets_[static_cast<std::size_t>(found - edge_bytes_.data())];
}

// Stops at the first end node, so the shortest ending wins: with `*.gz` and `*.tar.gz`, `x.tar.gz`
// yields `*.gz`.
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

// The pieces only rule names out: for `ab*ba`, the name `aba` passes at both ends, which overlap,
// and wildcard_match rejects it.
bool PatternSet::screen_passes(const Screened& entry, std::string_view name) const {
    return name.ends_with(entry.suffix) && name.starts_with(entry.prefix) &&
           (entry.inner.empty() || name.find(entry.inner) != std::string_view::npos) &&
           wildcard_match(patterns_[entry.pattern], name);
}

std::optional<std::string_view> PatternSet::match(std::string_view name) const {
    if (auto hit = match_suffix(name)) return hit;
    if (!name.empty()) {
        for (std::uint32_t entry : by_last_byte_[static_cast<unsigned char>(name.back())])
            if (screen_passes(screened_[entry], name)) return patterns_[screened_[entry].pattern];
    }
    for (std::uint32_t entry : unanchored_)
        if (screen_passes(screened_[entry], name)) return patterns_[screened_[entry].pattern];
    return std::nullopt;
}

// Takes the first hit in sorted order, which can differ from match: with `*.a.gz` and `*.gz`,
// `x.a.gz` gives `*.a.gz` here and `*.gz` there.
std::optional<std::string_view> PatternSet::match_linear(std::string_view name) const {
    for (const std::string& pattern : patterns_)
        if (wildcard_match(pattern, name)) return pattern;
    return std::nullopt;
}

// Looks up the exact text of a pattern; wildcards in it are not interpreted.
bool PatternSet::contains(std::string_view pattern) const {
    return std::binary_search(patterns_.begin(), patterns_.end(), pattern, std::less<>{});
}

}  // namespace veyra
