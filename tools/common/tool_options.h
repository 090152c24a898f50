// SPDX-License-Identifier: MIT
// What the command lines of the tools share, over CLI11: -h/--help with the tool's own synopsis
// first, --version answering "NAME VERSION", options repeated taking the last value, and every
// usage error said once on standard error with the hint where to read more, ending the program
// with status 2.
#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tolvar_version.h"

namespace tooloptions {

constexpr int ExitUsage = 2;

// A command line that parsed but cannot be run, in words for the user.
struct UsageError {
  std::string message;
};

// The help: the synopsis ("usage: NAME ..." lines), the description, the options, the footer.
// Sub-commands keep CLI11's own layout.
class ToolFormatter : public CLI::Formatter {
 public:
  explicit ToolFormatter(std::string synopsis) : synopsis_(std::move(synopsis)) {}
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    if (app->get_parent() != nullptr) return CLI::Formatter::make_help(app, name, mode);
    std::string out = synopsis_;
    if (!app->get_description().empty()) out += app->get_description() + "\n";
    out += make_positionals(app) + make_groups(app, mode) + make_subcommands(app, mode);
    const std::string footer = make_footer(app);
    if (footer.empty()) return out;
    while (out.size() > 1 && out.compare(out.size() - 2, 2, "\n\n") == 0) out.pop_back();
    return out + "\n" + footer;
  }

 private:
  std::string synopsis_;
};

// Sets up what every tool's command line has. synopsis: the "usage: ..." lines.
inline void Prepare(CLI::App& app, const std::string& synopsis) {
  app.formatter(std::make_shared<ToolFormatter>(synopsis));
  app.set_help_flag("-h,--help", "print this help and exit");
  app.set_version_flag("--version", app.get_name() + " " + TOLVAR_VERSION_TEXT,
                       "print the program's name and version and exit");
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Left over arguments are reported by Parse, by name, as one usage error.
  app.allow_extras();
}

// Says a usage error the one way all tools do; returns the status to exit with.
inline int ReportUsage(const std::string& program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), message.c_str(),
               program.c_str());
  return ExitUsage;
}

// Parses args (without the program name). False when the help or the version was asked for
// and printed: nothing more to do. Throws UsageError for a command line that cannot be run.
inline bool ParseArguments(CLI::App& app, std::vector<std::string> args) {
  try {
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    app.parse(args);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app.exit(error, std::cout, std::cerr);
      std::cout.flush();
      return false;
    }
    // "--port: 1 required NUMBER missing" says less than it might.
    const std::string what = error.what();
    const std::size_t colon = what.find(": ");
    if (error.get_name() == "ArgumentMismatch" && colon != std::string::npos && what.size() > 8 &&
        what.compare(what.size() - 8, 8, " missing") == 0) {
      throw UsageError{what.substr(0, colon) + " needs a value"};
    }
    throw UsageError{what};
  }
  // The program takes no arguments but its options (and its sub-commands'); a sub-command's
  // further words it takes itself.
  const std::vector<std::string> extra = app.remaining();
  if (!extra.empty()) throw UsageError{"unknown option '" + extra.front() + "'"};
  for (const CLI::App* sub : app.get_subcommands()) {
    const std::vector<std::string> more = sub->remaining();
    if (!sub->get_prefix_command() && !more.empty()) {
      throw UsageError{sub->get_name() + " takes no argument '" + more.front() + "'"};
    }
  }
  return true;
}

// ParseArguments, then check, which may throw UsageError for rules of the tool's own. Returns
// -1 when the program goes on, else the status to exit with: 0 after the help or the version
// was printed, ExitUsage after a usage error was said.
inline int Parse(CLI::App& app, const std::vector<std::string>& args,
                 const std::function<void()>& check = {}) {
  try {
    if (!ParseArguments(app, args)) return 0;
    if (check) check();
  } catch (const UsageError& error) {
    return ReportUsage(app.get_name(), error.message);
  }
  return -1;
}

}  // namespace tooloptions
