// SPDX-License-Identifier: MIT
#include "bridge_options.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "number_text.h"
#include "secret_file.h"
#include "trim.h"
#include "unit_text.h"

namespace {

// Merges the configuration file and the command line into one checked BridgeOptions. Both go
// through the same map of setters, which turn text into typed fields and refuse bad values. The
// command line is parsed first because it names the file, but its values are held as text and
// applied after the file's, so they win. Rules that span several settings are checked once, on the
// merged result. Host-name defaults, the password and the readability of the TLS files are left to
// separate calls, made once ReadOptions has returned.
constexpr std::size_t MaxLine = 4096;

// Both bounds are inclusive and must not be negative, since high is converted to unsigned for
// ParseNumber. The lower bound is checked here: for port, "0" parses but is below 1 and is
// refused.
int Number(const std::string& name, const std::string& text, int low, int high) {
  uint32_t value = 0;
  if (!ParseNumber(text, static_cast<uint32_t>(high), value) || static_cast<int>(value) < low) {
    throw OptionsError{name + " takes a number from " + std::to_string(low) + " to " +
                       std::to_string(high) + ", not '" + text + "'"};
  }
  return static_cast<int>(value);
}

// The words are matched exactly, case included, so "True" is refused rather than read as false.
bool Flag(const std::string& name, const std::string& text) {
  if (text == "true" || text == "yes" || text == "on" || text == "1") return true;
  if (text == "false" || text == "no" || text == "off" || text == "0") return false;
  throw OptionsError{name + " takes true or false, not '" + text + "'"};
}

std::vector<int32_t> Units(const std::string& text) {
  std::vector<int32_t> units;
  if (!ParseUnits(text, units)) {
    throw OptionsError{"units takes " + UnitChoices(", ", ", ") + ", both or " +
                       UnitChoices(",", ",") + ", not '" + text + "'"};
  }
  return units;
}

// Empty text in BridgeOptions stands for "not given", so a line such as "username =" is refused
// here instead of silently counting as absent.
std::string Text(const std::string& name, const std::string& text) {
  if (text.empty()) throw OptionsError{name + " needs a value"};
  return text;
}

using Setter = std::function<void(BridgeOptions&, const std::string&)>;

// One table for the file's names and the command line's --names.
const std::map<std::string, Setter>& Settings() {
  // Built on the first call and shared from then on. ReadOptions looks names up with at(), so each
  // name in DescribedSettings needs an entry here.
  static const std::map<std::string, Setter> settings = {
      {"host", [](BridgeOptions& o, const std::string& v) { o.host = Text("host", v); }},
      {"port",
       [](BridgeOptions& o, const std::string& v) { o.port = Number("port", v, 1, 65535); }},
      {"client-id",
       [](BridgeOptions& o, const std::string& v) { o.clientId = Text("client-id", v); }},
      {"prefix", [](BridgeOptions& o, const std::string& v) { o.prefix = Text("prefix", v); }},
      {"username",
       [](BridgeOptions& o, const std::string& v) { o.username = Text("username", v); }},
      {"password-file",
       [](BridgeOptions& o, const std::string& v) { o.passwordFile = Text("password-file", v); }},
      {"ca-file", [](BridgeOptions& o, const std::string& v) { o.caFile = Text("ca-file", v); }},
      {"cert-file",
       [](BridgeOptions& o, const std::string& v) { o.certFile = Text("cert-file", v); }},
      {"key-file", [](BridgeOptions& o, const std::string& v) { o.keyFile = Text("key-file", v); }},
      {"units", [](BridgeOptions& o, const std::string& v) { o.units = Units(v); }},
      {"interval", [](BridgeOptions& o,
                      const std::string& v) { o.intervalMs = Number("interval", v, 10, 3600000); }},
      {"keepalive",
       [](BridgeOptions& o, const std::string& v) {
         o.keepaliveSeconds = Number("keepalive", v, 5, 3600);
       }},
      {"auth-retries",
       [](BridgeOptions& o, const std::string& v) {
         // Zero is allowed and asks for no further tries after a refusal.
         o.authRetries = Number("auth-retries", v, 0, 100);
       }},
      {"allow-upgrade",
       [](BridgeOptions& o, const std::string& v) { o.allowUpgrade = Flag("allow-upgrade", v); }},
  };
  return settings;
}

// Applies each line as soon as it is read, so a name given twice keeps its last value. The first
// bad line ends the reading with an exception, and the lines before it have by then changed
// options.
void ReadFile(const std::string& path, BridgeOptions& options) {
  std::ifstream in(path);
  if (!in)
    throw OptionsError{"cannot read the configuration file " + path + ": " + std::strerror(errno)};
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = path + ":" + std::to_string(number) + ": ";
    // Measured on the raw line, comment and blanks included: 4096 characters pass, 4097 do not.
    if (line.size() > MaxLine) throw OptionsError{where + "line too long"};
    // A '#' starts a comment anywhere on the line, so no value can contain one. Without a '#',
    // find gives npos and substr keeps the whole line.
    const std::string content = Trim(line.substr(0, line.find('#')));
    if (content.empty()) continue;
    // The first '=' splits the line, so a value may hold more of them: "client-id = a=b" sets
    // client-id to "a=b".
    const auto equals = content.find('=');
    if (equals == std::string::npos) throw OptionsError{where + "expected 'name = value'"};
    const std::string name = Trim(content.substr(0, equals));
    const auto setting = Settings().find(name);
    // An unknown name is an error, so a misspelt setting does not quietly leave its default in
    // force.
    if (setting == Settings().end()) throw OptionsError{where + "unknown setting '" + name + "'"};
    try {
      setting->second(options, Trim(content.substr(equals + 1)));
    } catch (const OptionsError& error) {
      // Setters know the setting but not its place, so the file and line are put in front here:
      // "port = 0" on the third line of b.conf gives "b.conf:3: port takes a number from 1 to
      // 65535, not '0'".
      throw OptionsError{where + error.message};
    }
  }
}

// The prefix becomes the start of topics that are published to, where MQTT does not allow the
// wildcards + and #. "plant/hall" passes; "/plant", "plant/" and "plant//hall" fail because each
// has an empty level.
bool ValidPrefix(const std::string& prefix) {
  if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
  for (char c : prefix) {
    // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would be
    // negative and be refused as control characters.
    if (c == '+' || c == '#' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return prefix.find("//") == std::string::npos;
}

// An empty prefix passes, because ApplyHostDefaults fills it in later.
void Check(const BridgeOptions& options) {
  if (!options.prefix.empty() && !ValidPrefix(options.prefix)) {
    throw OptionsError{"prefix '" + options.prefix +
                       "' must be topic levels without + or #, empty levels or a leading or "
                       "trailing /"};
  }
  if (!options.passwordFile.empty() && options.username.empty()) {
    throw OptionsError{"password-file needs a username"};
  }
  // The two differ in emptiness exactly when one is given without the other.
  if (options.certFile.empty() != options.keyFile.empty()) {
    throw OptionsError{"cert-file and key-file go together"};
  }
  // Testing certFile alone is enough, since the check above has made sure that the key is present
  // or absent with it.
  if (!options.certFile.empty() && options.caFile.empty()) {
    throw OptionsError{"a client certificate needs TLS: give ca-file too"};
  }
}

// The command line's form of each setting but allow-upgrade (a flag there).
struct Described {
  // The key into Settings() and into the values collected by ReadOptions.
  const char* name;
  const char* flags;
  const char* value;
  const char* help;
};
// A new setting needs a row here for the command line and an entry in Settings() for its setter;
// with the entry alone it can be set from the file only.
const Described DescribedSettings[] = {
    {"host", "-H,--host", "HOST", "the broker's host name or address (default localhost)"},
    {"port", "-p,--port", "PORT", "the broker's port (default 1883)"},
    {"client-id", "--client-id", "ID", "the MQTT client id (default tolvar-mqtt-<hostname>)"},
    {"prefix", "--prefix", "PREFIX", "the topic levels every topic goes below"},
    {"username", "--username", "NAME", "log in to the broker as NAME"},
    {"password-file", "--password-file", "FILE", "the password, on the file's first line"},
    {"ca-file", "--ca-file", "FILE", "TLS, checking the broker's certificate against this CA"},
    {"cert-file", "--cert-file", "FILE", "the client certificate (with --key-file)"},
    {"key-file", "--key-file", "FILE", "the client certificate's key"},
    {"units", "-u,--units", "UNITS", "the units to publish: 1, 2, both or 1,2 (default both)"},
    {"interval", "-i,--interval", "MS", "read the inputs and counts no more often (default 50)"},
    {"keepalive", "--keepalive", "S", "the MQTT keep-alive in seconds (default 30)"},
    {"auth-retries", "--auth-retries", "N",
     "tries more after the broker refused our credentials (default 3)"},
};

// Opens the file and closes it again on return; the contents are not looked at.
void CheckReadable(const std::string& what, const std::string& path) {
  std::ifstream in(path);
  if (!in) throw OptionsError{"cannot read the " + what + " " + path + ": " + std::strerror(errno)};
}

}  // namespace

BridgeOptions ReadOptions(const std::vector<std::string>& args) {
  CLI::App app(
      "Publishes each board's inputs, outputs, counters, firmware and status under PREFIX\n"
      "(default tolvar/<hostname>) on an MQTT broker, and carries out the commands sent to its\n"
      "set and action topics.",
      "tolvar-mqtt");
  tooloptions::Prepare(app,
                       "usage: tolvar-mqtt [--config FILE] [--host HOST] [--port PORT] "
                       "[--client-id ID]\n"
                       "                   [--prefix PREFIX] [--username NAME --password-file "
                       "FILE]\n"
                       "                   [--ca-file FILE [--cert-file FILE --key-file FILE]]\n"
                       "                   [--units " +
                           UnitChoices("|", "|") +
                           "|both] [--interval MS] [--keepalive S] [--auth-retries N]\n"
                           "                   [--allow-upgrade]\n");
  // A list that takes every occurrence, so that a second --config can be counted and refused
  // below.
  std::vector<std::string> configs;
  app.add_option("-c,--config", configs,
                 "read the settings from FILE, as 'name = value' lines (# comments);\n"
                 "the command line overrides it")
      ->type_name("FILE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // The table's settings, each by its name; the values are applied over the file's once both
  // are read, by the same setters, so both are checked alike.
  std::map<std::string, std::string> given;
  std::vector<std::pair<std::string, CLI::Option*>> options;
  // Each option is bound to its string inside given. A std::map does not move its elements when
  // others are inserted, so the earlier bindings stay valid as the loop adds more.
  for (const Described& setting : DescribedSettings) {
    CLI::Option* option =
        app.add_option(setting.flags, given[setting.name], setting.help)->type_name(setting.value);
    options.emplace_back(setting.name, option);
  }
  bool allowUpgrade = false;
  app.add_flag("--allow-upgrade", allowUpgrade, "carry out the firmware-upgrade command");
  // Taken only to be refused with the reason: a password on the command line is there for every
  // user of the machine to read.
  CLI::Option* password = app.add_option("--password")->expected(0, 1)->group("");
  app.footer(
      "The password is only ever read from its file, which must be the user's own and not\n"
      "readable by group or others.\n"
      "Exit status: 0 stopped by a signal, 1 the broker kept refusing us, 2 configuration "
      "error.");

  BridgeOptions result;
  // Returns before any file is read or setting checked, so a broken configuration does not stand
  // in the way of the help or version.
  if (!tooloptions::ParseArguments(app, args)) {
    result.answered = true;
    return result;
  }
  // Counts the option whether or not a value followed it, so both forms get this message.
  if (password->count() > 0) {
    throw OptionsError{"the password is not taken from the command line: use --password-file"};
  }
  if (configs.size() > 1) throw OptionsError{"--config given twice"};
  if (!configs.empty()) ReadFile(configs.front(), result);
  for (const auto& [name, option] : options) {
    // The count, not the text, decides whether an option was given, so an empty argument still
    // reaches its setter. With "port = 8883" in the file, --port 1884 gives 1884, and without the
    // option 8883 stays.
    if (option->count() > 0) Settings().at(name)(result, given[name]);
  }
  // The flag can only switch this on; when it is absent the file's value stands.
  if (allowUpgrade) result.allowUpgrade = true;
  // Runs on the merged result, so cert-file may come from the file and its key-file from the
  // command line.
  Check(result);
  return result;
}

// Fills in only what is still empty, so it has to run after ReadOptions and before topics are
// built from the prefix. Without a host name the results are "tolvar-mqtt-localhost" and
// "tolvar/localhost".
void ApplyHostDefaults(BridgeOptions& options, const std::string& hostname) {
  const std::string name = hostname.empty() ? "localhost" : hostname;
  if (options.clientId.empty()) options.clientId = "tolvar-mqtt-" + name;
  if (options.prefix.empty()) options.prefix = "tolvar/" + name;
}

std::string ReadPasswordFile(const std::string& path) {
  try {
    return ReadSecretFile("password file", path);
  } catch (const SecretFileError& error) {
    // Changes the error's type so that the caller needs to catch only OptionsError.
    throw OptionsError{error.message};
  }
}

void CheckTlsFiles(const BridgeOptions& options) {
  if (!options.caFile.empty()) CheckReadable("CA file", options.caFile);
  if (!options.certFile.empty()) CheckReadable("client certificate", options.certFile);
  if (!options.keyFile.empty()) CheckReadable("client key", options.keyFile);
}
