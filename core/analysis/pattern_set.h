#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyra {

// An immutable set of wildcard patterns, indexed once so that matching a name does not cost one
// glob per pattern. Patterns of the form `*` + literal text are found by walking a trie of their
// reversed texts from the name's last byte; every other pattern is screened by the bytes its last
// character can end in, the byte pairs of its literal runs, and its literal prefix, suffix and
// longest inner run, before the full wildcard match.
class PatternSet {
public:
    PatternSet();
    // Duplicates are merged; the order of the texts does not matter.
    explicit PatternSet(std::vector<std::string> patterns);

    // A pattern that matches the whole name, or nothing. Which one, when several match, is not fixed.
    std::optional<std::string_view> match(std::string_view name) const;
    // The same answer by trying every pattern in turn: the reference the index is checked against.
    std::optional<std::string_view> match_linear(std::string_view name) const;

    bool contains(std::string_view pattern) const;
    std::size_t size() const { return patterns_.size(); }
    bool empty() const { return patterns_.empty(); }
    // The patterns in byte order.
    const std::vector<std::string>& patterns() const { return patterns_; }
    auto begin() const { return patterns_.begin(); }
    auto end() const { return patterns_.end(); }

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    struct TrieNode {
        std::uint32_t edges_begin = 0;
        std::uint32_t edges_end = 0;
        std::uint32_t pattern = kNone;  // a literal-suffix pattern that ends at this node
    };

    // Which byte pairs occur in a text, folded into 256 bits.
    using PairSignature = std::array<std::uint64_t, 4>;

    // A pattern outside the trie, with the literal texts every matching name must show.
    struct Screened {
        std::uint32_t pattern = 0;
        std::string prefix;
        std::string suffix;
        std::string inner;
        PairSignature pairs{};  // the byte pairs of all its literal runs
    };

    void build_trie(const std::vector<std::pair<std::string_view, std::uint32_t>>& suffixes);
    std::uint32_t find_child(const TrieNode& node, unsigned char byte) const;
    std::optional<std::string_view> match_suffix(std::string_view name) const;
    bool screen_passes(const Screened& entry, std::string_view name, const PairSignature& name_pairs) const;
    static PairSignature pair_signature(std::string_view text);

    std::vector<std::string> patterns_;
    std::vector<TrieNode> nodes_;
    std::vector<unsigned char> edge_bytes_;
    std::vector<std::uint32_t> edge_targets_;
    std::array<std::uint32_t, 256> root_children_{};
    std::vector<Screened> screened_;
    // Screened patterns whose last character can only end in certain bytes, under each of those
    // bytes; the others, tried for every name.
    std::array<std::vector<std::uint32_t>, 256> by_last_byte_;
    std::vector<std::uint32_t> unanchored_;
};

}  // namespace veyra
