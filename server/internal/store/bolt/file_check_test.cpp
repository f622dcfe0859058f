// Damaged store files: copies of a real store file cut short, emptied or with pages overwritten
// are refused at open with an error, or serve with errors; they never end the process.
#include "server/internal/store/bolt/file_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/internal/store/bolt/bolt_db.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::store::bolt {
namespace {

namespace fs = std::filesystem;

class DamagedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bolt_damage_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    original_ = dir_ + "/original.db";
    // Several buckets over several pages, a value on overflow pages, and freed pages from
    // removed entries.
    auto db = BoltDB::Open(original_);
    for (int round = 0; round < 3; ++round) {
      db->Update([&](WriteTxn& t) {
        for (int i = 0; i < 40; ++i) {
          const std::string key = "k" + std::to_string(round) + "-" + std::to_string(i);
          t.Put(Bucket::kUsers, key,
                R"({"email":")" + key + R"(","name":")" + std::string(100, 'n') + "\"}");
          t.Put(Bucket::kAuditLogs, key, "{\"action\":\"" + std::string(200, 'a') + "\"}");
        }
        t.Put(Bucket::kCACertificates, "big" + std::to_string(round), std::string(20000, 'c'));
      });
    }
    db->Update([&](WriteTxn& t) {
      for (int i = 0; i < 40; i += 2) t.Delete(Bucket::kAuditLogs, "k1-" + std::to_string(i));
      t.Delete(Bucket::kCACertificates, "big0");
    });
    db->Close();
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = fs::file_size(original_);
    ASSERT_GT(size_, 20 * page_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fresh copy of the original file; returns its path.
  std::string Copy() {
    const std::string path = dir_ + "/copy.db";
    fs::remove(path);
    fs::remove(path + "-lock");
    fs::copy_file(original_, path);
    return path;
  }

  // Opens path as the server does and reads and writes every bucket; returns the error text of
  // the first failure, "" when everything went through.
  static std::string OpenReadWrite(const std::string& path) {
    try {
      auto db = BoltDB::Open(path);
      for (int b = 0; b < kBucketCount; ++b) {
        db->View([&](const Txn& t) {
          size_t bytes = 0;
          t.Scan(static_cast<Bucket>(b), [&](std::string_view k, std::string_view v) {
            bytes += k.size() + v.size();
            return true;
          });
          return bytes;
        });
      }
      db->Update([&](WriteTxn& t) {
        for (int b = 0; b < kBucketCount; ++b) t.Put(static_cast<Bucket>(b), "new", "{}");
      });
      db->Close();
      // The store on top: its open reads and expires records.
      auto store = NewBoltStore(path);
      store->Users().List(Context::Background());
      store->Close(Context::Background());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  std::string dir_, original_;
  size_t page_ = 0, size_ = 0;
};

TEST_F(DamagedFileTest, SoundFileOpensAndItsDataStays) {
  const std::string path = Copy();
  EXPECT_EQ(OpenReadWrite(path), "");
  auto db = BoltDB::Open(path);
  auto v =
      db->View([](const Txn& t) { return std::string(t.Get(Bucket::kUsers, "k2-39").value()); });
  EXPECT_NE(v.find("k2-39"), std::string::npos);
  // The check wrote nothing: a second check of the closed file passes.
  db->Close();
  EXPECT_NO_THROW(CheckStoreFile(path));
}

// Cut below the last page: refused with the sizes in the message, and the file stays as it was.
TEST_F(DamagedFileTest, FileCutShortIsRefused) {
  struct Case {
    size_t size;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {size_ - page_, "it was cut short"},
      {size_ / 2, "it was cut short"},
      {2 * page_ + 1, "it was cut short"},
      {page_ + 100, "is damaged: opening: "},  // the second meta page is incomplete
      {100, "is damaged: opening: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = Copy();
    fs::resize_file(path, c.size);
    try {
      BoltDB::Open(path);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Code::kFailedPrecondition);
      EXPECT_NE(e.message().find("store file " + path + " is damaged: "), std::string::npos)
          << e.message();
      EXPECT_NE(e.message().find(c.expected), std::string::npos) << e.message();
    }
    EXPECT_EQ(fs::file_size(path), c.size);
  }
}

// An empty file that was there before the open is refused and left empty; a missing one is
// made whole and opens again afterwards.
TEST_F(DamagedFileTest, EmptyFileIsRefusedUnlessThisOpenCreatedIt) {
  const std::string path = Copy();
  fs::resize_file(path, 0);
  try {
    BoltDB::Open(path);
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Code::kFailedPrecondition);
    EXPECT_NE(e.message().find("is empty but was not created by this start"), std::string::npos)
        << e.message();
  }
  EXPECT_EQ(fs::file_size(path), 0u);

  // A new file is made under a temporary name and linked into place; what an interrupted
  // making left behind is removed.
  const std::string fresh = dir_ + "/fresh.db";
  std::ofstream(fresh + ".new-0a1b2c") << "half";
  BoltDB::Open(fresh)->Close();
  EXPECT_GT(fs::file_size(fresh), 0u);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms(0600));
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(OpenReadWrite(fresh), "");
}

// Every page in turn overwritten with random bytes after a kept page header, and every third
// page with random bytes or zeros from its start. Each copy is refused at open or serves with
// errors; none crashes this process (a crash ends the test binary).
TEST_F(DamagedFileTest, OverwrittenPagesNeverCrashTheProcess) {
  const size_t pages = size_ / page_;
  std::mt19937 rng(20261218);
  int refused = 0, served = 0;
  for (int pattern = 0; pattern < 3; ++pattern) {
    for (size_t p = 0; p < pages; p += pattern == 1 ? 1 : 3) {
      SCOPED_TRACE("pattern " + std::to_string(pattern) + " page " + std::to_string(p));
      const std::string path = Copy();
      std::string bytes(page_, '\0');
      if (pattern != 2) {
        for (auto& c : bytes) c = static_cast<char>(rng());
      }
      size_t from = 0;
      if (pattern == 1) from = 16;  // the page header stays
      {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(p * page_ + from));
        f.write(bytes.data(), static_cast<std::streamsize>(page_ - from));
      }
      const std::string error = OpenReadWrite(path);
      error.empty() ? ++served : ++refused;
    }
  }
  // Most damage is seen; what serves is damage to pages the file no longer uses.
  EXPECT_GT(refused, 0);
  std::printf("overwritten pages: %d refused or failed, %d served\n", refused, served);
}

}  // namespace
}  // namespace dovretan::store::bolt
