#include "panel_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "number_text.h"
#include "unit_text.h"

namespace panel {

std::string Usage() {
  return "usage: tolvar-panel [--listen ADDR:PORT] [--token-file FILE | --no-token]\n"
         "                    [--allow-host NAME]... [--allow-upgrade]\n"
         "Serves a page and a JSON API that show and drive units " +
         UnitChoices(", ", " and ") +
         ".\n"
         "  --listen ADDR:PORT  where to listen (default 127.0.0.1:8470; port 0: any free port).\n"
         "                      An address other than this machine's own loopback needs a token.\n"
         "  --token-file FILE   the token every request must carry, on the file's first line; the\n"
         "                      file must not be readable by group or others. Without it, the\n"
         "                      token is taken from TOLVAR_PANEL_TOKEN when that is set, and\n"
         "                      else made at start, kept in "
         "$XDG_RUNTIME_DIR/tolvar-panel-PORT.token\n"
         "                      and printed in the page's address.\n"
         "  --no-token          no token: any user of this machine may drive the boards\n"
         "                      (loopback addresses only)\n"
         "  --allow-host NAME   a further host name the panel may be reached by (repeatable)\n"
         "  --allow-upgrade     offer the firmware upgrade request (behind a confirmation)\n"
         "The token is never given on the command line. Exit status: 0 stopped by a signal,\n"
         "1 could not listen or keep the token's file, 2 usage error.\n";
}

namespace {

std::string Trimmed(const std::string& text) {
  const char* space = " \t\r\n";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string ReadTokenFile(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    throw OptionsError{"token file " + path + ": " + std::strerror(errno)};
  }
  if (!S_ISREG(info.st_mode)) throw OptionsError{"token file " + path + " is not a plain file"};
  if ((info.st_mode & 077) != 0) {
    throw OptionsError{"token file " + path +
                       " may be read by group or others; make it private (chmod 600)"};
  }
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) throw OptionsError{"token file " + path + " is empty"};
  return Trimmed(line);
}

void CheckToken(const std::string& token, const std::string& source) {
  if (token.size() < kShortestToken) {
    throw OptionsError{"the token from " + source + " is shorter than " +
                       std::to_string(kShortestToken) + " characters"};
  }
  for (char c : token) {
    if (static_cast<unsigned char>(c) <= ' ' || c == ';' || c == ',' || c == '"' || c == '\\' ||
        static_cast<unsigned char>(c) >= 0x7F) {
      throw OptionsError{"the token from " + source +
                         " may hold only printable ASCII without spaces, quotes, ';', ',' or '\\'"};
    }
  }
}

}  // namespace

bool SplitListen(const std::string& text, std::string& address, int& port) {
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    address = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    address = text.substr(0, colon);
    if (address.find(':') != std::string::npos) return false;  // IPv6 needs its brackets
    portText = text.substr(colon + 1);
  }
  uint32_t value = 0;
  if (address.empty() || portText.empty() ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      !ParseNumber(portText, 65535, value)) {
    return false;
  }
  port = static_cast<int>(value);
  return true;
}

bool IsLoopback(const std::string& address) {
  return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

bool IsWildcard(const std::string& address) {
  return address == "0.0.0.0" || address == "::" || address == "[::]";
}

PanelOptions ParseOptions(const std::vector<std::string>& args, const char* environmentToken) {
  PanelOptions options;
  std::string tokenFile;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw OptionsError{arg + " needs a value"};
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--listen") {
      const std::string& text = value();
      if (!SplitListen(text, options.address, options.port)) {
        throw OptionsError{"--listen takes ADDR:PORT (an IPv6 address in brackets), not '" + text +
                           "'"};
      }
    } else if (arg == "--token-file") {
      tokenFile = value();
    } else if (arg == "--allow-host") {
      const std::string& name = value();
      if (name.empty() || name.find_first_of(" /:@[]") != std::string::npos) {
        throw OptionsError{"--allow-host takes a host name or address without a port, not '" +
                           name + "'"};
      }
      options.allowedHosts.push_back(name);
    } else if (arg == "--no-token") {
      options.anonymous = true;
    } else if (arg == "--allow-upgrade") {
      options.allowUpgrade = true;
    } else if (arg == "--token" || arg.rfind("--token=", 0) == 0) {
      throw OptionsError{
          "the token is never taken from the command line: put it in a file "
          "(--token-file FILE) or in " +
          std::string(kTokenVariable)};
    } else {
      throw OptionsError{"unknown option '" + arg + "'"};
    }
  }
  if (options.anonymous && (!tokenFile.empty() || environmentToken != nullptr)) {
    throw OptionsError{"--no-token and a token (" +
                       (tokenFile.empty() ? std::string(kTokenVariable) : "--token-file") +
                       ") together: choose one"};
  }
  if (options.anonymous && !IsLoopback(options.address)) {
    throw OptionsError{"--no-token is taken on a loopback address only: listening on " +
                       options.address + " lets other machines reach the panel"};
  }
  if (!tokenFile.empty()) {
    options.token = ReadTokenFile(tokenFile);
    CheckToken(options.token, "file " + tokenFile);
  } else if (environmentToken != nullptr) {
    options.token = Trimmed(environmentToken);
    CheckToken(options.token, kTokenVariable);
  }
  // A token made at start is printed on this machine only; another machine's user needs one
  // given beforehand.
  if (!IsLoopback(options.address) && options.token.empty() && !options.help) {
    throw OptionsError{"listening on " + options.address +
                       " lets other machines reach the panel: give a token with --token-file "
                       "FILE or " +
                       std::string(kTokenVariable)};
  }
  return options;
}

}  // namespace panel
