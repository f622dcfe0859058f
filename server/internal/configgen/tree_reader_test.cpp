/*
 * Runs TreeDir against a real directory tree under /tmp, built afresh for each test and removed
 * after it. The tree mixes plain files with a link to a file, a link to a directory and a
 * directory named like a YAML file, so that listing, reading and path walking each meet the
 * entries they must tell apart.
 */
#include "server/internal/configgen/tree_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/error.h"

namespace dovretan::configgen {
namespace {

namespace fs = std::filesystem;

class TreeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/configgen_tree_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "a/b/c");
    fs::create_directories(root_ / "outside");
    Write("a/b/c/2.yaml", "two");
    Write("a/b/c/1.yaml", "one");
    Write("a/b/c/notes.txt", "x");
    fs::create_directories(root_ / "a/b/c/dir.yaml");
    Write("outside/secret.yaml", "secret");
    // Sorts before the real files, so it is the first name a caller would try to read.
    fs::create_symlink(root_ / "outside/secret.yaml", root_ / "a/b/c/0.yaml");
    fs::create_directory_symlink(root_ / "outside", root_ / "a/link");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel) << text;
  }
  fs::path root_;
};

// The link "0.yaml" is listed as a non-directory and passes YAMLFileNames, and is refused only
// when read.
TEST_F(TreeDirTest, OpensListsAndReads) {
  // Whole path at once, and step by step from an open directory: the same listing.
  std::optional<TreeDir> whole = TreeDir::Open(root_.string(), "a/b/c");
  std::optional<TreeDir> a = TreeDir::Open(root_.string(), "a");
  ASSERT_TRUE(whole && a);
  std::optional<TreeDir> stepped = a->OpenSub("b/c");
  ASSERT_TRUE(stepped);
  for (const TreeDir* d : {&*whole, &*stepped}) {
    std::vector<std::string> names;
    for (const auto& e : d->List()) names.push_back(e.name + (e.is_dir ? "/" : ""));
    EXPECT_EQ(names,
              (std::vector<std::string>{"0.yaml", "1.yaml", "2.yaml", "dir.yaml/", "notes.txt"}));
    // Listing twice gives the same entries.
    EXPECT_EQ(d->List().size(), 5u);
    EXPECT_EQ(YAMLFileNames(d->List()), (std::vector<std::string>{"0.yaml", "1.yaml", "2.yaml"}));
    EXPECT_EQ(d->ReadFile("1.yaml", 100), "one");
    // The file holds 3 bytes and the limit is 2: the result is nullopt, not a shortened text.
    EXPECT_EQ(d->ReadFile("2.yaml", 2), std::nullopt);    // larger than allowed
    EXPECT_EQ(d->ReadFile("0.yaml", 100), std::nullopt);  // a link is never followed
    EXPECT_EQ(d->ReadFile("dir.yaml", 100), std::nullopt);
    EXPECT_EQ(d->ReadFile("missing.yaml", 100), std::nullopt);
  }
  // Re-reading sees a changed file.
  Write("a/b/c/1.yaml", "changed");
  EXPECT_EQ(whole->ReadFile("1.yaml", 100), "changed");
}

TEST_F(TreeDirTest, MissingLinksAndBadComponents) {
  // Missing parts, below the base or the base itself, are no error and must not throw.
  EXPECT_EQ(TreeDir::Open(root_.string(), "a/missing/c"), std::nullopt);
  EXPECT_EQ(TreeDir::Open((root_ / "nothing").string(), "a"), std::nullopt);
  std::optional<TreeDir> a = TreeDir::Open(root_.string(), "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->OpenSub("missing"), std::nullopt);
  // Each path fails in its own way: links, a file used as a directory, "..", an empty part and
  // ".". "b/../b" fails although it would lead to an existing directory.
  for (const char* rel : {"link", "link/x", "b/c/1.yaml", "..", "b/../b", "b//c", "./b"}) {
    SCOPED_TRACE(rel);
    try {
      a->OpenSub(rel);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Code::kInvalidArgument);
    }
    try {
      // The same paths through Open, whose extra wrapping of the error must keep its code.
      TreeDir::Open(root_.string(), std::string("a/") + rel);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Code::kInvalidArgument);
    }
  }
}

}  // namespace
}  // namespace dovretan::configgen
