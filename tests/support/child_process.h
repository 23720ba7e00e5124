#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veyra::testing {

struct ChildOptions {
    // Working directory of the child; the test's own when empty.
    std::filesystem::path working_directory;
    // Variables set (or, with no value, removed) on top of the test's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // Written to the child's standard input, which is then closed; without it the child reads end of input at once.
    std::optional<std::string> input;
    // Standard input stays open (after the input, if any) until the child ends, as at a terminal.
    bool keep_input_open = false;
    // The child is killed after this long and the test fails.
    std::chrono::seconds timeout{120};
    // argv[0] as the child sees it; the program path when empty.
    std::string argv0;
    // Once the child's standard output holds this text, the child gets `signal` (once).
    std::string signal_after_output;
    int signal = 0;
};

struct ChildResult {
    int exit_code = -1;  // the exit status, or 128 + the signal that ended the child
    std::string out;
    std::string err;
    bool timed_out = false;

    std::vector<std::string> out_lines() const;
    std::vector<std::string> err_lines() const;
};

// Runs a program as a real child process (no shell) and collects both output streams whole.
ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const ChildOptions& options = {});

// Splits at line feeds; a final line feed does not start another line.
std::vector<std::string> split_lines(const std::string& text);

// Writes an executable shell script (mode 0755) and returns its path.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace veyra::testing
