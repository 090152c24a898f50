// SPDX-License-Identifier: MIT
#include "panel_options.h"

#include "number_text.h"
#include "secret_file.h"
#include "tool_options.h"
#include "trim.h"
#include "unit_text.h"

namespace panel {

namespace {

void CheckToken(const std::string& token, const std::string& source) {
  if (token.size() < ShortestToken) {
    throw tooloptions::UsageError{"the token from " + source + " is shorter than " +
                                  std::to_string(ShortestToken) + " characters"};
  }
  for (char c : token) {
    if (static_cast<unsigned char>(c) <= ' ' || c == ';' || c == ',' || c == '"' || c == '\\' ||
        static_cast<unsigned char>(c) >= 0x7F) {
      throw tooloptions::UsageError{
          "the token from " + source +
          " may hold only printable ASCII without spaces, quotes, ';', ',' or '\\'"};
    }
  }
}

// The token, and whether the address may be served with it (or without one).
void CheckAccessOptions(PanelOptions& options, const std::string& tokenFile,
                        const char* environmentToken) {
  if (options.anonymous && (!tokenFile.empty() || environmentToken != nullptr)) {
    throw tooloptions::UsageError{
        "--no-token and a token (" +
        (tokenFile.empty() ? std::string(TokenVariable) : std::string("--token-file")) +
        ") together: choose one"};
  }
  if (options.anonymous && !IsLoopback(options.address)) {
    throw tooloptions::UsageError{"--no-token is taken on a loopback address only: listening on " +
                                  options.address + " lets other machines reach the panel"};
  }
  if (!tokenFile.empty()) {
    try {
      options.token = Trim(ReadSecretFile("token file", tokenFile));
    } catch (const SecretFileError& error) {
      throw tooloptions::UsageError{error.message};
    }
    if (options.token.empty())
      throw tooloptions::UsageError{"the token file " + tokenFile + " is empty"};
    CheckToken(options.token, "file " + tokenFile);
  } else if (environmentToken != nullptr) {
    options.token = Trim(environmentToken);
    CheckToken(options.token, TokenVariable);
  }
  // A token made at start is printed on this machine only; another machine's user needs one
  // given beforehand.
  if (!IsLoopback(options.address) && options.token.empty()) {
    throw tooloptions::UsageError{
        "listening on " + options.address +
        " lets other machines reach the panel: give a token with --token-file FILE or " +
        std::string(TokenVariable)};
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

int ParseOptions(const std::vector<std::string>& args, const char* environmentToken,
                 PanelOptions& options) {
  CLI::App app(
      "Serves a page and a JSON API that show and drive units " + UnitChoices(", ", " and ") + ".",
      "tolvar-panel");
  tooloptions::Prepare(app,
                       "usage: tolvar-panel [--listen ADDR:PORT] [--token-file FILE | --no-token]\n"
                       "                    [--allow-host NAME]... [--allow-upgrade]\n");
  std::string listen;
  std::string tokenFile;
  std::vector<std::string> allowedHosts;
  app.add_option("-l,--listen", listen,
                 "where to listen (default 127.0.0.1:8470; port 0: any free port);\n"
                 "an address other than this machine's own loopback needs a token")
      ->type_name("ADDR:PORT");
  app.add_option("-t,--token-file", tokenFile,
                 "the token every request must carry, on the file's first line;\n"
                 "the file must be the user's own, not readable by group or others")
      ->type_name("FILE");
  app.add_flag("-n,--no-token", options.anonymous,
               "no token: any user of this machine may drive the boards\n"
               "(loopback addresses only)");
  app.add_option("-a,--allow-host", allowedHosts,
                 "a further host name the panel may be reached by (repeatable)")
      ->type_name("NAME")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--allow-upgrade", options.allowUpgrade,
               "offer the firmware upgrade request (behind a confirmation)");
  // Taken only to be refused with the reason: a token on the command line is there for every
  // user of the machine to read.
  CLI::Option* token = app.add_option("--token")->expected(0, 1)->group("");
  app.footer("Without --token-file, the token is taken from " + std::string(TokenVariable) +
             " when that is set,\nand else made at start, kept in "
             "$XDG_RUNTIME_DIR/tolvar-panel-PORT.token "
             "and\nprinted in the page's address. The token is never given on the command line.\n"
             "Exit status: 0 stopped by a signal, 1 could not listen or keep the token's file,\n"
             "2 usage error.");

  return tooloptions::Parse(app, args, [&] {
    if (token->count() > 0) {
      throw tooloptions::UsageError{
          "the token is never taken from the command line: put it in a file "
          "(--token-file FILE) or in " +
          std::string(TokenVariable)};
    }
    if (!listen.empty() && !SplitListen(listen, options.address, options.port)) {
      throw tooloptions::UsageError{
          "--listen takes ADDR:PORT (an IPv6 address in brackets), not '" + listen + "'"};
    }
    for (const std::string& name : allowedHosts) {
      if (name.empty() || name.find_first_of(" /:@[]") != std::string::npos) {
        throw tooloptions::UsageError{
            "--allow-host takes a host name or address without a port, not '" + name + "'"};
      }
    }
    options.allowedHosts = allowedHosts;
    CheckAccessOptions(options, tokenFile, environmentToken);
  });
}

}  // namespace panel
