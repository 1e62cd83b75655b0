// The write token: made when none is configured, read from a configured file, refused when
// that file is unsafe or unusable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "write_token.hpp"

namespace qevad::http {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own, named from the process id and the test's name, so that
// test processes running side by side do not share files. TearDown removes it with all that the
// test left in it.
class WriteTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() /
                 ("qevad-token-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }

  // Writes `text` to a file in the test's directory and returns its path. The stream is a
  // temporary, closed at the end of its statement, so the text is on file before the mode changes.
  // Setting the mode explicitly keeps the umask out of the result.
  std::string file(const std::string& name, const std::string& text, fs::perms mode) {
    const fs::path path = directory_ / name;
    std::ofstream(path) << text;
    fs::permissions(path, mode);
    return path;
  }
  fs::path directory_;
};

TEST_F(WriteTokenTest, GeneratedTokenIsRandomAndOnlyItsOwnerCanReadIt) {
  const std::string path = directory_ / "token";
  // An old file readable by all is replaced, not rewritten in place with its mode.
  file("token", "old", fs::perms::all);
  const WriteToken first = load_write_token("", path);
  EXPECT_TRUE(first.generated);
  EXPECT_EQ(first.file, path);
  EXPECT_EQ(first.value.size(), 64U);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask leaves only the permission bits. Had the old file's mode survived, this would read
  // 0777.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  std::string kept;
  std::getline(std::ifstream(path), kept);
  EXPECT_EQ(kept, first.value);
  // An empty first argument asks for a new token again, and this call writes to the same path, so
  // the file had to be compared with `first` before it.
  EXPECT_NE(load_write_token("", path).value, first.value);
  EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 1)
      << "no temporary left behind";
}

TEST_F(WriteTokenTest, ConfiguredFile) {
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  // The line's newline is not part of the token: 20 bytes on file give 19 characters.
  const WriteToken token = load_write_token(file("ok", "0123456789abcdefXYZ\n", owner), "unused");
  EXPECT_FALSE(token.generated);
  EXPECT_EQ(token.value, "0123456789abcdefXYZ");

  // `name` serves twice, as the file's name and as text that the error message must contain.
  struct Case {
    const char* name;
    std::string text;
    fs::perms mode;
    const char* reason;
  };
  // The group-readable case holds the same text as the file accepted above, so only its mode can
  // be the reason for refusing it.
  const Case refused[] = {
      {"group-readable", "0123456789abcdefXYZ", owner | fs::perms::group_read, "chmod 600"},
      {"short", "short\n", owner, "shorter than 16"},
      {"empty", "", owner, "empty"},
      {"two lines", "0123456789abcdef\n0123456789abcdef\n", owner, "more than one line"},
  };
  for (const Case& c : refused) {
    try {
      load_write_token(file(c.name, c.text, c.mode), "unused");
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos)
          << c.name << ": " << error.what();
      EXPECT_NE(std::string(error.what()).find(c.name), std::string::npos) << "names the file";
      EXPECT_EQ(std::string(error.what()).find("0123456789abcdef"), std::string::npos)
          << c.name << ": the message shows the token";
    }
  }
  EXPECT_THROW(load_write_token((directory_ / "missing").string(), "unused"), std::runtime_error);
  // Nobody writes to it: opening it must not wait for a writer.
  const std::string fifo = directory_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    load_write_token(fifo, "unused");
    ADD_FAILURE() << "a FIFO accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("not a regular file"), std::string::npos)
        << error.what();
  }
}

TEST(TokenMatches, OnlyTheWholeToken) {
  EXPECT_TRUE(token_matches("0123456789abcdef", "0123456789abcdef"));
  EXPECT_FALSE(token_matches("0123456789abcdef", "0123456789abcde"));
  EXPECT_FALSE(token_matches("0123456789abcdef", "0123456789abcdefX"));
  EXPECT_FALSE(token_matches("0123456789abcdef", "0123456789abcdeF"));
  EXPECT_FALSE(token_matches("0123456789abcdef", ""));
  // Equal texts are not enough: an empty token matches nothing, not even an empty one.
  EXPECT_FALSE(token_matches("", ""));
}

}  // namespace
}  // namespace qevad::http
