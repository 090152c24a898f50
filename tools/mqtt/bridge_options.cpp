#include "bridge_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "number_text.h"
#include "unit_text.h"

std::string BridgeUsage() {
  return "usage: tolvar-mqtt [--config FILE] [--host HOST] [--port PORT] [--client-id ID]\n"
         "                   [--prefix PREFIX] [--username NAME --password-file FILE]\n"
         "                   [--ca-file FILE [--cert-file FILE --key-file FILE]]\n"
         "                   [--units " +
         UnitChoices("|", "|") +
         "|both] [--interval MS] [--keepalive S] [--auth-retries N]\n"
         "                   [--allow-upgrade]\n"
         "Publishes each board's inputs, outputs, counters, firmware and status under PREFIX\n"
         "(default tolvar/<hostname>) on an MQTT broker, and carries out the commands sent to its\n"
         "set and action topics. FILE holds the same settings as 'name = value' lines (# "
         "comments);\n"
         "the command line overrides it. The password is only ever read from its file.\n"
         "Exit status: 0 stopped by a signal, 1 the broker kept refusing us, 2 configuration "
         "error.\n";
}

namespace {

constexpr std::size_t kMaxLine = 4096;

int Number(const std::string& name, const std::string& text, int low, int high) {
  uint32_t value = 0;
  if (!ParseNumber(text, static_cast<uint32_t>(high), value) || static_cast<int>(value) < low) {
    throw OptionsError{name + " takes a number from " + std::to_string(low) + " to " +
                       std::to_string(high) + ", not '" + text + "'"};
  }
  return static_cast<int>(value);
}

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

std::string Text(const std::string& name, const std::string& text) {
  if (text.empty()) throw OptionsError{name + " needs a value"};
  return text;
}

using Setter = std::function<void(BridgeOptions&, const std::string&)>;

// One table for the file's names and the command line's --names.
const std::map<std::string, Setter>& Settings() {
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
         o.authRetries = Number("auth-retries", v, 0, 100);
       }},
      {"allow-upgrade",
       [](BridgeOptions& o, const std::string& v) { o.allowUpgrade = Flag("allow-upgrade", v); }},
  };
  return settings;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

void ReadFile(const std::string& path, BridgeOptions& options) {
  std::ifstream in(path);
  if (!in)
    throw OptionsError{"cannot read the configuration file " + path + ": " + std::strerror(errno)};
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (line.size() > kMaxLine) throw OptionsError{where + "line too long"};
    const std::string content = Trim(line.substr(0, line.find('#')));
    if (content.empty()) continue;
    const auto equals = content.find('=');
    if (equals == std::string::npos) throw OptionsError{where + "expected 'name = value'"};
    const std::string name = Trim(content.substr(0, equals));
    const auto setting = Settings().find(name);
    if (setting == Settings().end()) throw OptionsError{where + "unknown setting '" + name + "'"};
    try {
      setting->second(options, Trim(content.substr(equals + 1)));
    } catch (const OptionsError& error) {
      throw OptionsError{where + error.message};
    }
  }
}

bool ValidPrefix(const std::string& prefix) {
  if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
  for (char c : prefix) {
    if (c == '+' || c == '#' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return prefix.find("//") == std::string::npos;
}

void Check(const BridgeOptions& options) {
  if (!options.prefix.empty() && !ValidPrefix(options.prefix)) {
    throw OptionsError{"prefix '" + options.prefix +
                       "' must be topic levels without + or #, empty levels or a leading or "
                       "trailing /"};
  }
  if (!options.passwordFile.empty() && options.username.empty()) {
    throw OptionsError{"password-file needs a username"};
  }
  if (options.certFile.empty() != options.keyFile.empty()) {
    throw OptionsError{"cert-file and key-file go together"};
  }
  if (!options.certFile.empty() && options.caFile.empty()) {
    throw OptionsError{"a client certificate needs TLS: give ca-file too"};
  }
}

void CheckReadable(const std::string& what, const std::string& path) {
  std::ifstream in(path);
  if (!in) throw OptionsError{"cannot read the " + what + " " + path + ": " + std::strerror(errno)};
}

}  // namespace

BridgeOptions ReadOptions(const std::vector<std::string>& args) {
  BridgeOptions options;
  // The file first, wherever --config stands: the command line overrides it.
  bool configRead = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--config") continue;
    if (configRead) throw OptionsError{"--config given twice"};
    if (i + 1 >= args.size()) throw OptionsError{"--config needs a file"};
    ReadFile(args[++i], options);
    configRead = true;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      continue;
    }
    if (arg == "--config") {
      ++i;
      continue;
    }
    if (arg == "--allow-upgrade") {
      options.allowUpgrade = true;
      continue;
    }
    if (arg == "--password") {
      throw OptionsError{"the password is not taken from the command line: use --password-file"};
    }
    const auto setting =
        arg.rfind("--", 0) == 0 ? Settings().find(arg.substr(2)) : Settings().end();
    if (setting == Settings().end() || arg == "--allow-upgrade") {
      throw OptionsError{"unknown option '" + arg + "'"};
    }
    if (i + 1 >= args.size()) throw OptionsError{arg + " needs a value"};
    setting->second(options, args[++i]);
  }
  Check(options);
  return options;
}

void ApplyHostDefaults(BridgeOptions& options, const std::string& hostname) {
  const std::string name = hostname.empty() ? "localhost" : hostname;
  if (options.clientId.empty()) options.clientId = "tolvar-mqtt-" + name;
  if (options.prefix.empty()) options.prefix = "tolvar/" + name;
}

std::string ReadPasswordFile(const std::string& path, std::string& warning) {
  std::ifstream in(path);
  if (!in)
    throw OptionsError{"cannot read the password file " + path + ": " + std::strerror(errno)};
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    warning = "the password file " + path + " may be read by others (chmod 600 it)";
  }
  std::string password;
  std::getline(in, password);
  if (password.size() > kMaxLine)
    throw OptionsError{"the password file " + path + " has an overlong line"};
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

void CheckTlsFiles(const BridgeOptions& options) {
  if (!options.caFile.empty()) CheckReadable("CA file", options.caFile);
  if (!options.certFile.empty()) CheckReadable("client certificate", options.certFile);
  if (!options.keyFile.empty()) CheckReadable("client key", options.keyFile);
}
