/*
 * Puts a common layer over CLI11: one help layout, one treatment of usage errors and one outer
 * error handler for the tools. `ToolCli` owns the CLI11 app and gives it a `ToolFormatter`, which
 * writes the help and the usage line. A tool adds its options, epilog and any required choice
 * first and then calls `parse`, which adjusts the arguments, lets CLI11 read them and checks the
 * choice itself. `run_tool` encloses a tool's body, and the remaining functions turn values and
 * exception types into text for reports.
 */
#include "tools/tool_cli.h"

#include <sys/prctl.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace veyra::tools {
namespace {

// The name an option is shown by in the usage line and in messages: its first short name, else its first long one.
std::string primary_name(const CLI::Option* option) {
    // CLI11 keeps the names without dashes, so they are put back here. "-h,--help" gives "-h", and
    // an option with long names only gives "--config-path".
    if (!option->get_snames().empty()) return "-" + option->get_snames().front();
    if (!option->get_lnames().empty()) return "--" + option->get_lnames().front();
    return option->get_name();
}

std::string with_value(const CLI::Option* option) {
    const std::string& value_name = option->get_option_text();
    // A flag has no value name and shows bare; an option with the text SOURCE shows as "--mount
    // SOURCE".
    return value_name.empty() ? primary_name(option) : primary_name(option) + " " + value_name;
}

// Overrides the hooks through which CLI11 builds its help. The vector passed in is borrowed and
// must outlive the formatter; a null pointer means no choice group.
class ToolFormatter : public CLI::Formatter {
public:
    explicit ToolFormatter(const std::vector<CLI::Option*>* one_of) : one_of_(one_of) {
        column_width(24);
        label("Positionals", "positional arguments");
    }

    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
        std::string out = make_usage(app, name);
        // Each section brings its own leading line break, so a section that is absent leaves no
        // gap behind.
        if (!app->get_description().empty()) out += "\n" + app->get_description() + "\n";
        out += make_positionals(app);
        out += option_list(app);
        out += make_subcommands(app, mode);
        if (!app->get_footer().empty()) out += "\n" + app->get_footer() + "\n";
        return out;
    }

    // One list of every option in the order added, whatever CLI11 group an option landed in.
    std::string option_list(const CLI::App* app) const {
        const auto options = app->get_options([](const CLI::Option* o) { return o->nonpositional(); });
        if (options.empty()) return {};
        std::string out = "\noptions:\n";
        // The base class lays out the line and calls back `make_option_name` and
        // `make_option_opts` below for the left column.
        for (const CLI::Option* option : options) out += make_option(option, false);
        return out;
    }

    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string out = "usage: " + name;
        bool choice_shown = false;
        for (const CLI::Option* option : app->get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
            if (is_one_of(option)) {
                // The first member met prints the whole group, as in " (--all | --one NAME)", and
                // the others are skipped. The group therefore stands where its first member was
                // added.
                if (choice_shown) continue;
                choice_shown = true;
                std::string choice;
                for (const CLI::Option* member : *one_of_) choice += (choice.empty() ? "" : " | ") + with_value(member);
                out += " (" + choice + ")";
            } else if (option->get_required()) {
                out += " " + with_value(option);
            } else {
                out += " [" + with_value(option) + "]";
            }
        }
        // A second pass, so that positionals follow the options whatever order they were added in.
        for (const CLI::Option* option : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
            const std::string shown = positional_name(option);
            out += option->get_required() ? " " + shown : " [" + shown + "]";
        }
        // CLI11 holds option groups as sub-commands without a name. They are left out because
        // there is no word to type for them; the rest show as " {add,list} ...".
        const auto subcommands = app->get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); });
        if (!subcommands.empty()) {
            std::string names;
            for (const CLI::App* sub : subcommands) names += (names.empty() ? "" : ",") + sub->get_name();
            out += " {" + names + "} ...";
        }
        return out + "\n";
    }

    std::string make_option_name(const CLI::Option* option, bool is_positional) const override {
        if (is_positional) return positional_name(option);
        std::string names;
        for (const auto& name : option->get_snames()) names += (names.empty() ? "-" : ", -") + name;
        for (const auto& name : option->get_lnames()) names += (names.empty() ? "--" : ", --") + name;
        return names;
    }

    std::string make_option_opts(const CLI::Option* option) const override {
        // A positional already shows its option text as its name, so adding it here would print it
        // twice.
        if (option->get_positional() || option->get_option_text().empty()) return {};
        return " " + option->get_option_text();
    }

private:
    static std::string positional_name(const CLI::Option* option) {
        return option->get_option_text().empty() ? option->get_name(true, false) : option->get_option_text();
    }

    bool is_one_of(const CLI::Option* option) const {
        // Members are recognised by address, so the group must hold the very pointers that the app
        // returned.
        return one_of_ && std::find(one_of_->begin(), one_of_->end(), option) != one_of_->end();
    }

    // A pointer and not a copy: the formatter is created in the constructor of `ToolCli`, before
    // `require_one_of` fills the vector.
    const std::vector<CLI::Option*>* one_of_;
};

}  // namespace

// `app_` reads the member because the parameter has been moved from by then. This relies on
// `program_name_` being declared before `app_`, since members are initialised in order of
// declaration.
ToolCli::ToolCli(std::string program_name, std::string description)
    : program_name_(std::move(program_name)), app_(std::move(description), program_name_) {
    // Set before a tool can add sub-commands, because CLI11 hands the parent's formatter and help
    // flag to a sub-command when it is created.
    app_.formatter(std::make_shared<ToolFormatter>(&one_of_));
    app_.set_help_flag("-h,--help", "show this help message and exit");
}

void ToolCli::set_epilog(std::string epilog) { app_.footer(std::move(epilog)); }

void ToolCli::require_one_of(std::vector<CLI::Option*> options) { one_of_ = std::move(options); }

std::string ToolCli::help() const { return app_.help(); }

std::string ToolCli::usage_of_selected() const {
    const CLI::App* app = &app_;
    std::string name = app_.get_name();
    // Without a filter CLI11 returns the sub-commands the parse has selected. Following the first
    // at each level gives "tool add" for the usage line, or the plain program name when none was
    // selected.
    while (!app->get_subcommands().empty()) {
        app = app->get_subcommands().front();
        name += " " + app->get_name();
    }
    // CLI11 hands out its formatter by a base type without `make_usage`, hence the cast; another
    // kind of formatter gets the short line.
    const auto* formatter = dynamic_cast<const CLI::Formatter*>(app->get_formatter().get());
    return formatter ? formatter->make_usage(app, name) : "usage: " + name + "\n";
}

std::optional<int> ToolCli::parse(int argc, char** argv) {
    const auto usage_error = [&](const std::string& message) {
        std::cerr << usage_of_selected() << program_name_ << ": error: " << message << std::endl;
        return 2;
    };
    // "--name=" is an empty value, as operators expect; CLI11 alone would take the next argument instead.
    std::vector<std::string> args;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") options_ended = true;
        // "--config-path=" becomes "--config-path" and an empty argument. "--a=b=" stays whole
        // because its first '=' is not the last character, "--=" is too short, and nothing after a
        // bare "--" is touched.
        const bool empty_value =
            !options_ended && arg.size() > 3 && arg.rfind("--", 0) == 0 && arg.find('=') == arg.size() - 1;
        if (empty_value) arg.pop_back();
        args.push_back(std::move(arg));
        if (empty_value) args.emplace_back();
    }
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
    try {
        // Both help exceptions derive from `ParseError` in CLI11, so their handlers must stand
        // before the general one; otherwise a request for help would end as a usage error with
        // status 2.
        app_.parse(args);
    } catch (const CLI::CallForHelp&) {
        std::cout << help() << std::flush;
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << help() << std::flush;
        return 0;
    } catch (const CLI::ParseError& error) {
        return usage_error(error.what());
    }
    // CLI11 is not told about the group, so it is checked here after a successful parse; errors
    // found by CLI11 and requests for help come first.
    if (!one_of_.empty()) {
        // Filled in the order of the group, not of the command line, so the message is the same
        // whichever option was typed first. With three given, only the first two are named.
        std::vector<const CLI::Option*> given;
        for (const CLI::Option* option : one_of_)
            if (option->count() > 0) given.push_back(option);
        if (given.empty()) {
            std::string names;
            for (const CLI::Option* option : one_of_) names += " " + primary_name(option);
            return usage_error("one of the arguments" + names + " is required");
        }
        if (given.size() > 1)
            return usage_error("argument " + primary_name(given[1]) + ": not allowed with argument " +
                               primary_name(given[0]));
    }
    return std::nullopt;
}

// "/opt/bin/patprobe" gives "patprobe". The fallback steps in for a null or empty argv[0] and for
// one that ends in a slash.
std::string ToolCli::invoked_name(const char* argv0, std::string_view fallback) {
    std::string name = argv0 ? std::string(argv0) : std::string();
    const auto slash = name.find_last_of('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    return name.empty() ? std::string(fallback) : name;
}

std::string display_value(const nlohmann::ordered_json& value) {
    if (value.is_null()) return "None";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    // Numbers, arrays and objects print as compact JSON, so a null or a boolean inside an array
    // keeps its JSON spelling, unlike one standing alone.
    return value.dump();
}

int run_tool(int argc, char** argv, int (*body)(int, char**), std::string_view lead) {
    // A core dump would hold the database password and the bot token.
    ::prctl(PR_SET_DUMPABLE, 0);
    try {
        // The body's status is passed on unchanged, so 0 and 2 from `parse` become the exit
        // status.
        return body(argc, argv);
    } catch (const std::exception& e) {
        std::cout << std::flush << lead << "❌ Unexpected error: " << e.what() << std::endl;
        return 1;
    }
}

std::string current_exception_type_name() {
    // Has a value only while an exception is being handled, so call this inside a catch block. It
    // names the type actually thrown, even when the handler caught a base class.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown";
    int status = 0;
    // The demangler allocates its result with malloc, so it has to be released with `free` and not
    // `delete`. If demangling fails, the raw type name is returned.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                     std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type->name());
}

}  // namespace veyra::tools
