// SPDX-License-Identifier: MIT
// The files the MQTT front-end reads as it starts: the password, only from a private file of
// the user the service runs as, and the TLS files, each of which must be readable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "mqtt_config.h"
#include "secret_file.h"

namespace tolvard {
namespace {

// Files of one test in a private directory, removed afterwards.
class LoginFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mqtt-login-XXXXXX";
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
  // The password read from path; "" with error set when it was refused.
  static std::string Password(const std::string& path, std::string& error) {
    MqttSettings settings;
    settings.username = "panel";
    settings.passwordFile = path;
    std::string password;
    error.clear();
    if (!ReadLoginFiles(settings, password, error)) return "";
    return password;
  }

  std::string directory_;
  std::vector<std::string> files_;
};

TEST_F(LoginFilesTest, ThePasswordIsTheFirstLineOfAPrivateFile) {
  std::string error;
  EXPECT_EQ(Password(Write("pw", "s3 cret\r\nsecond line\n"), error), "s3 cret");
  EXPECT_EQ(Password(Write("one", "no line end"), error), "no line end");
  EXPECT_EQ(Password(Write("empty", ""), error), "");
  EXPECT_EQ(error, "");
  EXPECT_EQ(Password(Write("writable", "x\n", 0620), error), "x");  // readable by its user only
}

TEST_F(LoginFilesTest, APasswordFileOthersMayReadOrThatIsNotAFileIsRefused) {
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
    std::string error;
    EXPECT_EQ(Password(path, error), "");
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

TEST_F(LoginFilesTest, APasswordFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string path = Write("theirs", "x\n");
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  std::string error;
  EXPECT_EQ(Password(path, error), "");
  EXPECT_NE(error.find("belongs to uid 65534, not to the user running this (uid 0)"),
            std::string::npos)
      << error;
}

TEST_F(LoginFilesTest, TlsFilesMustBeReadable) {
  MqttSettings settings;
  settings.caFile = Write("ca.pem", "x");
  settings.certFile = Write("cert.pem", "x");
  settings.keyFile = directory_ + "/missing.key";
  std::string password;
  std::string error;
  EXPECT_FALSE(ReadLoginFiles(settings, password, error));
  EXPECT_EQ(error,
            "cannot read the client key " + settings.keyFile + ": No such file or directory");
  settings.keyFile = Write("key.pem", "x");
  error.clear();
  EXPECT_TRUE(ReadLoginFiles(settings, password, error)) << error;
}

}  // namespace
}  // namespace tolvard
