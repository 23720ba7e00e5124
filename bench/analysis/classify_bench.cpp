// Classifies 1,000,000 realistic ONTAP object names against 5,000 patterns (4,950 literal-suffix,
// 50 general), first through the pattern index, then by the plain linear scan on a sample.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/analysis/pattern_set.h"

namespace {

using Seconds = std::chrono::duration<double>;

// With kLinearSample this gives a stride of 1,000,000 / 4,000 = 250 in main. Keep the first a
// multiple of the second: otherwise the sampling loop visits more names than kLinearSample, and
// the linear rate is computed from the wrong count.
constexpr std::size_t kNames = 1'000'000;
constexpr std::size_t kLiteralPatterns = 4'950;
constexpr std::size_t kGeneralPatterns = 50;
constexpr std::size_t kLinearSample = 4'000;

// Generated ransom extensions that occur here are rejected, so an ordinary name does not match a
// literal pattern by its own extension.
const char* const kCleanExtensions[] = {"docx", "xlsx", "pptx", "pdf", "txt", "csv", "jpg", "png",  "msg", "zip",
                                        "log",  "xml",  "json", "dwg", "psd", "mp4", "eml", "html", "tmp", "bak",
                                        "ini",  "vsdx", "one",  "pst", "dat", "py",  "sql", "md",   "doc", "xls"};
// These go into the set unchecked, so an entry added here must not also stand in kCleanExtensions.
const char* const kKnownRansomExtensions[] = {
    "locky", "crypt", "wncry", "cerber", "zepto", "odin", "thor", "aesir",  "encrypted", "crypz",   "cryp1", "xtbl",
    "micro", "ttt",   "vvv",   "ecc",    "ezz",   "exx",  "r5a",  "payrms", "kraken",    "lockbit", "conti", "ryk"};
const char* const kWords[] = {"report", "budget", "invoice",  "minutes", "plan",   "draft",
                              "scan",   "photo",  "contract", "summary", "backup", "export",
                              "notes",  "design", "offer",    "memo",    "slides", "data"};
const char* const kDirectories[] = {
    "projects/q3",           "projects/q4/finance",  "home/ann", "home/bob/documents", "shared/hr/2024",
    "engineering/cad/rev_b", "marketing/assets/img", "scans",    "archive/2019/legal", "users/c.meyer/desktop"};

// List is deduced as a reference to the array, which keeps its length for std::size. Both bounds
// of the distribution are inclusive, hence the - 1.
template <typename List>
const char* pick(std::mt19937& rng, const List& list) {
    return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(rng)];
}

std::string random_extension(std::mt19937& rng) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const std::size_t length = std::uniform_int_distribution<std::size_t>(3, 9)(rng);
    std::string ext;
    // sizeof counts the terminating NUL as well: 37 - 1 leaves the 36 letters and digits, so no
    // NUL gets into an extension.
    for (std::size_t i = 0; i < length; ++i) ext += alphabet[rng() % (sizeof alphabet - 1)];
    return ext;
}

struct Workload {
    std::vector<std::string> patterns;
    // Kept without the leading "*." so that make_workload can append them to names as they are.
    std::vector<std::string> ransom_extensions;
    std::vector<std::string> names;
};

Workload make_workload() {
    // The fixed seed repeats the same workload from run to run. All the random choices below share
    // this generator, so an added or moved draw changes everything generated after it.
    std::mt19937 rng(424242);
    Workload w;
    const std::set<std::string> clean(std::begin(kCleanExtensions), std::end(kCleanExtensions));
    std::set<std::string> chosen(std::begin(kKnownRansomExtensions), std::end(kKnownRansomExtensions));
    // The set drops duplicates, so the loop runs until there are exactly 4,950 distinct
    // extensions, the known ones included.
    while (chosen.size() < kLiteralPatterns) {
        std::string ext = random_extension(rng);
        if (!clean.count(ext)) chosen.insert(std::move(ext));
    }
    w.ransom_extensions.assign(chosen.begin(), chosen.end());
    for (const auto& ext : w.ransom_extensions) w.patterns.push_back("*." + ext);

    // General shapes seen in real lists: ransom notes, numbered extensions, marker texts.
    const char* const general_shapes[] = {"*decrypt*",       "*/how_to_*",
                                          "*/readme?.txt",   "*.[0-9][0-9][0-9]",
                                          "*restore_files*", "*.id-[0-9a-f][0-9a-f]*",
                                          "*.locked?",       "*_help_*.html",
                                          "*.crypt[0-9]",    "*!!!*"};
    for (const char* shape : general_shapes) w.patterns.emplace_back(shape);
    // The 10 fixed shapes bring the list to 4,960 patterns, and this loop adds the other 40.
    while (w.patterns.size() < kLiteralPatterns + kGeneralPatterns) {
        const std::string word = random_extension(rng);
        // The list's own length picks the shape: 4,960 % 4 is 0, 4,961 % 4 is 1 and so on, which
        // gives 10 patterns of each kind. Each branch has to add one pattern, or the length and
        // with it the loop would stand still.
        switch (w.patterns.size() % 4) {
            case 0:
                w.patterns.push_back("*." + word + "[0-9]");
                break;
            case 1:
                w.patterns.push_back("*" + word + "?.html");
                break;
            case 2:
                w.patterns.push_back("*/" + word + "_*.txt");
                break;
            default:
                w.patterns.push_back("*_" + word + "_*");
                break;
        }
    }

    w.names.reserve(kNames);
    // About 10,000 of the 1,000,000 names are made to match.
    std::bernoulli_distribution infected(0.01);
    for (std::size_t i = 0; i < kNames; ++i) {
        // Builds names such as "(vol2);/scans/photo_17.pdf".
        std::string name = std::string("(vol").append(std::to_string(1 + rng() % 4)).append(");/");
        name.append(pick(rng, kDirectories)).append("/").append(pick(rng, kWords)).append("_");
        name.append(std::to_string(rng() % 10000)).append(".").append(pick(rng, kCleanExtensions));
        if (infected(rng)) {
            if (rng() % 5 == 0)
                name = std::string("(vol1);/").append(pick(rng, kDirectories)).append("/how_to_decrypt.html");
            else
                name += "." + w.ransom_extensions[rng() % w.ransom_extensions.size()];
        }
        w.names.push_back(std::move(name));
    }
    return w;
}

}  // namespace

int main() {
    const Workload w = make_workload();
    // Built before the clock starts, so the cost of building the index is not part of the result.
    const veyra::PatternSet set(w.patterns);

    // Larger than any real run, so the first run replaces it.
    double best = 1e300;
    std::size_t matched = 0;
    for (int run = 0; run < 3; ++run) {
        std::size_t hits = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& name : w.names) hits += set.match(name).has_value();
        const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
        // Makes the count observable; without it the compiler could drop matching whose result
        // goes unused.
        benchmark::DoNotOptimize(hits);
        best = std::min(best, seconds);
        matched = hits;
    }

    // The linear scan costs one glob per pattern per name: a sample, spread over the list, stands in.
    const std::size_t stride = w.names.size() / kLinearSample;
    std::size_t linear_hits = 0;
    std::size_t disagreements = 0;
    const auto linear_start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < w.names.size(); i += stride) {
        const bool hit = set.match_linear(w.names[i]).has_value();
        linear_hits += hit;
        // Compares whether each lookup found something, not which pattern it found.
        disagreements += hit != set.match(w.names[i]).has_value();
    }
    const double linear_seconds = Seconds(std::chrono::steady_clock::now() - linear_start).count();
    benchmark::DoNotOptimize(linear_hits);

    const double events_per_s = static_cast<double>(w.names.size()) / best;
    // Divides by the constant, which holds because the loop above makes exactly 1,000,000 / 250 =
    // 4,000 passes.
    const double linear_events_per_s = static_cast<double>(kLinearSample) / linear_seconds;
    std::printf("patterns=%zu (literal_suffix=%zu general=%zu) names=%zu matched=%zu (%.2f%%)\n", set.size(),
                kLiteralPatterns, kGeneralPatterns, w.names.size(), matched,
                100.0 * static_cast<double>(matched) / static_cast<double>(w.names.size()));
    std::printf("indexed: %zu names in %.3f s (best of 3 runs)\n", w.names.size(), best);
    std::printf(
        "linear: a sample of %zu names (every %zu-th) in %.3f s, extrapolated per second; "
        "indexed/linear disagreements on the sample: %zu\n",
        kLinearSample, stride, linear_seconds, disagreements);
    std::printf("events_per_s=%.0f linear_events_per_s=%.0f speedup=%.1f\n", events_per_s, linear_events_per_s,
                events_per_s / linear_events_per_s);
    // A disagreement between index and linear scan fails the run, so a script can use this
    // benchmark as a check as well.
    return disagreements == 0 ? 0 : 1;
}
