/*
 * Checks the logger's line format and its file output through the public functions: open, write,
 * close, reopen, then an open that must fail. The output target is process-wide, so the file test
 * closes it before it reads the file back.
 */
#include "agent/internal/logging/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "common/error.h"
#include "common/testing.h"

namespace dovretan::agent::logging {
namespace {

TEST(Logging, PrefixIsTheLocalDateAndTime) {
  const std::string p = Prefix(std::time(nullptr));
  EXPECT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << p;
}

TEST(Logging, FileOutputAppendsWholeLinesAndIsCreated0644) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("agent-log-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "agent.log").string();
  std::ofstream(path + ".keep") << "";
  ::umask(0);
  // With the umask cleared above, stat shows the very mode passed at creation; a umask of 0077
  // would turn 0644 into 0600.
  SetOutputFile(path);
  Log("first");
  Log("second");
  CloseOutputFile();
  SetOutputFile(path);  // appends
  Log("third");
  CloseOutputFile();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" first"));
  EXPECT_TRUE(lines[2].ends_with(" third"));
  // A prefix is 20 characters wide, so "second" gives 20 + 6 = 26, with the line break already
  // taken off by getline.
  EXPECT_EQ(lines[1].size(), Prefix(0).size() + 6);

  const Error e = testing::ErrorOf([&] { SetOutputFile((dir / "no/such/dir.log").string()); });
  EXPECT_EQ(e.code(), Code::kNotFound);
  EXPECT_TRUE(std::string(e.what()).starts_with("open ")) << e.what();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dovretan::agent::logging
