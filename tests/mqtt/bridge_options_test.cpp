#include "bridge_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

// Files of one test in a private directory, removed afterwards.
class BridgeOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/bridge-options-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    for (const std::string& file : files_) std::remove(file.c_str());
    rmdir(directory_.c_str());
  }
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = directory_ + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    files_.push_back(path);
    return path;
  }
  static std::string ErrorOf(const std::vector<std::string>& args) {
    try {
      ReadOptions(args);
    } catch (const OptionsError& error) {
      return error.message;
    }
    return "";
  }

  std::string directory_;
  std::vector<std::string> files_;
};

TEST_F(BridgeOptionsTest, TheFileSetsAndTheCommandLineOverrides) {
  const std::string config = Write("bridge.conf",
                                   "# a comment\n"
                                   "host = broker.plant   # trailing comment\n"
                                   "\n"
                                   "port=8883\n"
                                   "  units = 2\n"
                                   "interval = 0x64\n"
                                   "allow-upgrade = yes\n"
                                   "username = panel\n"
                                   "password-file = /etc/secret\n");
  BridgeOptions options = ReadOptions({"--port", "1884", "--config", config});
  EXPECT_EQ(options.host, "broker.plant");
  EXPECT_EQ(options.port, 1884);
  EXPECT_EQ(options.units, std::vector<int32_t>{2});
  EXPECT_EQ(options.intervalMs, 100);
  EXPECT_TRUE(options.allowUpgrade);
  EXPECT_EQ(options.passwordFile, "/etc/secret");

  options = ReadOptions({"--units", "2,1", "--allow-upgrade"});
  EXPECT_EQ(options.units, (std::vector<int32_t>{1, 2}));
  EXPECT_TRUE(options.allowUpgrade);
  EXPECT_EQ(options.intervalMs, 50);
  ApplyHostDefaults(options, "panel7");
  EXPECT_EQ(options.prefix, "tolvar/panel7");
  EXPECT_EQ(options.clientId, "tolvar-mqtt-panel7");
  options = ReadOptions({"--prefix", "site/hall-2", "--client-id", "me"});
  ApplyHostDefaults(options, "panel7");
  EXPECT_EQ(options.prefix, "site/hall-2");
  EXPECT_EQ(options.clientId, "me");
}

TEST_F(BridgeOptionsTest, EachBadSettingIsNamed) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--port", "0"}, "port takes a number from 1 to 65535"},
      {{"--port"}, "--port needs a value"},
      {{"--interval", "5"}, "interval takes a number from 10"},
      {{"--units", "1,3"}, "units takes"},
      {{"--units", "1,"}, "units takes"},
      {{"--prefix", "a/#"}, "prefix 'a/#'"},
      {{"--prefix", "a//b"}, "prefix 'a//b'"},
      {{"--prefix", "/a"}, "prefix '/a'"},
      {{"--host", ""}, "host needs a value"},
      {{"--password", "x"}, "use --password-file"},
      {{"--password-file", "/p"}, "password-file needs a username"},
      {{"--ca-file", "/ca", "--cert-file", "/c"}, "cert-file and key-file go together"},
      {{"--cert-file", "/c", "--key-file", "/k"}, "give ca-file too"},
      {{"--config"}, "--config needs a file"},
      {{"--config", "/nonexistent/bridge.conf"}, "cannot read the configuration file"},
      {{"--config", "/dev/null", "--config", "/dev/null"}, "--config given twice"},
      {{"units", "1"}, "unknown option 'units'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.front());
    EXPECT_NE(ErrorOf(c.first).find(c.second), std::string::npos) << ErrorOf(c.first);
  }
  const std::string bad = Write("bad.conf", "port = 1\nallow-upgrade = maybe\n");
  EXPECT_EQ(ErrorOf({"--config", bad}), bad + ":2: allow-upgrade takes true or false, not 'maybe'");
  const std::string noEquals = Write("plain.conf", "host broker\n");
  EXPECT_EQ(ErrorOf({"--config", noEquals}), noEquals + ":1: expected 'name = value'");
}

TEST_F(BridgeOptionsTest, ThePasswordIsTheFirstLineAndOpenFilesAreFlagged) {
  std::string warning;
  EXPECT_EQ(ReadPasswordFile(Write("pw", "s3 cret\r\nsecond line\n"), warning), "s3 cret");
  EXPECT_EQ(warning, "");
  EXPECT_EQ(ReadPasswordFile(Write("open", "x", 0644), warning), "x");
  EXPECT_NE(warning.find("may be read by others"), std::string::npos);
  EXPECT_THROW(ReadPasswordFile(directory_ + "/none", warning), OptionsError);
}

TEST_F(BridgeOptionsTest, TlsFilesMustBeReadable) {
  BridgeOptions options;
  options.caFile = Write("ca.pem", "x");
  options.certFile = Write("cert.pem", "x");
  options.keyFile = directory_ + "/missing.key";
  try {
    CheckTlsFiles(options);
    FAIL() << "a missing key was accepted";
  } catch (const OptionsError& error) {
    EXPECT_EQ(error.message,
              "cannot read the client key " + options.keyFile + ": No such file or directory");
  }
  options.keyFile = Write("key.pem", "x");
  EXPECT_NO_THROW(CheckTlsFiles(options));
}

}  // namespace
