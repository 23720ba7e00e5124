#pragma once

#include <CLI/CLI.hpp>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::tools {

// The command line of one tool: CLI11 underneath, with help laid out as operators know it from
// other command-line tools ("usage: name [-h] [--opt VALUE]", description, options, epilog kept
// exactly as written) and the same handling of help and usage errors in every tool.
//
// A value option shows its value name through CLI11's option_text(); options are listed in the
// order they are added, after -h/--help.
class ToolCli {
public:
    ToolCli(std::string program_name, std::string description);

    CLI::App& app() { return app_; }
    const std::string& program_name() const { return program_name_; }

    // Printed after the option list, after one empty line, exactly as given.
    void set_epilog(std::string epilog);
    // Exactly one of these must be given; the usage line shows them as one "(a | b VALUE)" choice.
    void require_one_of(std::vector<CLI::Option*> options);

    // Parses the arguments. Help requested: the help on standard output and 0. A usage error: the
    // usage line and "{name}: error: {message}" on standard error and 2. Otherwise nothing: go on.
    std::optional<int> parse(int argc, char** argv);

    // The help text of the tool, or of its selected sub-command after a parse.
    std::string help() const;

    // The program name as operators invoke it: the last component of argv[0].
    static std::string invoked_name(const char* argv0, std::string_view fallback);

private:
    std::string usage_of_selected() const;

    std::string program_name_;
    CLI::App app_;
    std::vector<CLI::Option*> one_of_;
};

// A configuration value as a report shows it: texts without quotes, numbers as written, null as "None".
std::string display_value(const nlohmann::ordered_json& value);

// A tool's entry point around its body: an error that escapes the body is reported on standard output
// as "❌ Unexpected error: {e}" after `lead`, and the status is 1.
int run_tool(int argc, char** argv, int (*body)(int, char**), std::string_view lead = "");

// The demangled type name of the exception being handled ("veyra::DatabaseError"), for traces.
std::string current_exception_type_name();

}  // namespace veyra::tools
