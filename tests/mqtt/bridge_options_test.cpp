// SPDX-License-Identifier: MIT
#include "bridge_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "secret_file.h"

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
      {{"--config"}, "--config needs a value"},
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

TEST_F(BridgeOptionsTest, ThePasswordIsTheFirstLineOfAPrivateFile) {
  EXPECT_EQ(ReadPasswordFile(Write("pw", "s3 cret\r\nsecond line\n")), "s3 cret");
  EXPECT_EQ(ReadPasswordFile(Write("one", "no line end")), "no line end");
  EXPECT_EQ(ReadPasswordFile(Write("empty", "")), "");
  EXPECT_EQ(ReadPasswordFile(Write("writable", "x\n", 0620)), "x");  // readable by its user only
}

TEST_F(BridgeOptionsTest, APasswordFileOthersMayReadOrThatIsNotTheUsersIsRefused) {
  const std::string fifo = directory_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  files_.push_back(fifo);
  const std::string others = Write("others", "x\n", 0644);
  const std::pair<std::string, std::string> cases[] = {
      {others, "the password file " + others +
                   " may be read by group and others; make it private (chmod 600 " + others + ")"},
      {Write("group", "x\n", 0640), "may be read by its group"},
      {Write("world", "x\n", 0604), "may be read by others"},
      {directory_ + "/none",
       "cannot read the password file " + directory_ + "/none: No such file or directory"},
      {directory_, "is not a regular file"},
      {fifo, "is not a regular file"},
      {Write("long", std::string(MostSecretLine + 1, 'x') + "\n"), "has an overlong line"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    try {
      ReadPasswordFile(path);
      ADD_FAILURE() << "taken";
    } catch (const OptionsError& error) {
      EXPECT_NE(error.message.find(message), std::string::npos) << error.message;
    }
  }
}

TEST_F(BridgeOptionsTest, APasswordFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string path = Write("theirs", "x\n");
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  try {
    ReadPasswordFile(path);
    ADD_FAILURE() << "taken";
  } catch (const OptionsError& error) {
    EXPECT_NE(error.message.find("belongs to uid 65534, not to the user running this (uid 0)"),
              std::string::npos)
        << error.message;
  }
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
