/*
 * Runs start-up seeding against the real embedded catalogs and checks what it stores and what it
 * logs. The parameterised suite repeats its cases on the in-memory fake and on an embedded store
 * in a temporary directory; the failure tests use the fake alone, because its state lets them make
 * chosen writes or lookups fail. Seeding reports failures through the log and not by throwing, so
 * a test that expects one creates its LogCapture before seeding and then reads the records by
 * message. Passing a FakeClock lets timestamps be compared for equality.
 */
#include "server/internal/seeds/seeds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "server/internal/auth/password.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/testing/fake_store.h"

namespace dovretan::seeds {
namespace {

namespace fs = std::filesystem;
using store::testing::FakeStore;

// Captures the log records written while it lives.
class LogCapture {
 public:
  // The sink keeps a raw pointer to this object, so the capture has to outlive all logging done
  // through it. Each line is parsed on arrival, which also means that a line that is not valid
  // JSON throws from the sink.
  LogCapture() {
    logging::Init("test", "debug");
    logging::SetSinkForTest([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.push_back(nlohmann::json::parse(line));
    });
  }
  // Detaches the sink before the members are destroyed; a log call made afterwards would otherwise
  // append to a dead vector.
  ~LogCapture() { logging::SetSinkForTest(nullptr); }
  // Returns copies in the order they were logged, so a result stays usable after Clear. The
  // message must match in full, and no match gives an empty vector.
  std::vector<nlohmann::json> With(std::string_view msg) {
    std::lock_guard l(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& j : lines_) {
      // The default covers a record without "msg", which then compares as an empty string instead
      // of throwing.
      if (j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }
  // Joins whole records, fields included, so a test can search everything that was logged for a
  // piece of text.
  std::string All() {
    std::lock_guard l(mu_);
    std::string s;
    for (const auto& j : lines_) s += j.dump() + "\n";
    return s;
  }
  // Separates the phases of one test: after it, With sees only what the next seeding run logs.
  void Clear() {
    std::lock_guard l(mu_);
    lines_.clear();
  }

 private:
  // Guards lines_ between the sink, which appends, and the readers.
  std::mutex mu_;
  std::vector<nlohmann::json> lines_;
};

// Compared byte for byte by With, dash included. The tests take its presence as the sign that a
// password was generated, and its absence as the sign that one was configured or that no user was
// created.
constexpr char kWarning[] =
    "Initial admin created with a random password — it was NOT logged. Set your own password:";

// A store under test: the in-memory fake, or the real embedded store in a temp dir.
struct Backend {
  std::string name;
  std::unique_ptr<store::DataStore> store;
  fs::path dir;
  // The store is closed before its directory is deleted, because the embedded store keeps its file
  // there. The fake has no directory, so its empty path skips the removal, and a null store means
  // that opening failed.
  ~Backend() {
    if (store) store->Close(Context::Background());
    if (!dir.empty()) fs::remove_all(dir);
  }
};

// The random suffix gives each call its own directory. The path is recorded before the directory
// is made and the store opened, so if either step throws, the Backend destructor still removes
// what was created.
std::unique_ptr<Backend> OpenBolt() {
  auto b = std::make_unique<Backend>();
  b->name = "bolt";
  b->dir = fs::temp_directory_path() / ("seeds-test-" + RandomHex(6));
  fs::create_directories(b->dir);
  b->store = store::bolt::NewBoltStore((b->dir / "data.db").string(), {});
  return b;
}

// True when the store implements every sub-store seeding uses.
bool Usable(store::DataStore& s) {
  // The calls are made only to see whether they throw. Just kUnimplemented counts as unusable;
  // with another Error code the answer is still true, so the test runs and shows the failure
  // instead of being skipped.
  try {
    s.Sources();
    s.Destinations();
    s.ProcessorTemplates();
    s.Roles();
    s.Users();
    return true;
  } catch (const Error& e) {
    return !e.Is(Code::kUnimplemented);
  }
}

// Gives each case a fresh, empty store of the backend named by the test parameter, "fake" or
// "bolt".
class SeedBackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "fake") {
      backend_ = std::make_unique<Backend>();
      backend_->name = "fake";
      backend_->store = std::make_unique<FakeStore>();
    } else {
      backend_ = OpenBolt();
      // Skipping in SetUp keeps the test body from running at all.
      if (!Usable(*backend_->store)) GTEST_SKIP() << "embedded sub-stores not built yet";
    }
  }
  store::DataStore& S() { return *backend_->store; }

  // Filled by SetUp and destroyed with the fixture, which closes the store and removes its
  // directory after each case.
  std::unique_ptr<Backend> backend_;
  FakeClock clock_;
  Context ctx_ = Context::Background();
};

// Covers two starts on one store: the first fills it, the second, an hour later on the fake clock,
// must leave the roles and the administrator as they were.
TEST_P(SeedBackendTest, FreshStoreThenRestart) {
  LogCapture logs;
  config::Config cfg;
  RunAllFrom(ctx_, S(), CatalogFiles(), clock_);
  SeedAdminUserAt(ctx_, S(), cfg, clock_);

  auto sources = S().Sources().List(ctx_);
  auto destinations = S().Destinations().List(ctx_);
  auto templates = S().ProcessorTemplates().List(ctx_);
  auto roles = S().Roles().List(ctx_);
  auto users = S().Users().List(ctx_);
  // These are ASSERTs because the test goes on to index users[0], which an empty list would make
  // invalid.
  ASSERT_EQ(sources.size(), 11u);
  ASSERT_EQ(destinations.size(), 9u);
  ASSERT_EQ(templates.size(), 28u);
  ASSERT_EQ(roles.size(), 4u);
  ASSERT_EQ(users.size(), 1u);
  for (const auto& s : sources) {
    EXPECT_TRUE(s.isTemplate) << s.name;
    EXPECT_EQ(s.createdBy, "system") << s.name;
    EXPECT_FALSE(s.id.IsZero()) << s.name;
  }
  for (const auto& d : destinations) EXPECT_EQ(d.createdBy, "system") << d.name;
  for (const auto& t : templates) {
    EXPECT_TRUE(t.isBuiltin) << t.slug;
    EXPECT_EQ(t.createdBy, "") << t.slug;
    // The identifier is computed from the slug, so a template keeps the same one across restarts
    // and stores.
    EXPECT_EQ(t.id, models::DeriveStableID(t.slug)) << t.slug;
  }
  for (const auto& r : roles) {
    EXPECT_TRUE(r.isDefault) << r.slug;
    EXPECT_EQ(r.createdAt, clock_.Now()) << r.slug;
  }
  const models::User& admin = users[0];
  // The default configuration names no e-mail, so the fallback "admin" applies.
  EXPECT_EQ(admin.email, "admin");
  EXPECT_EQ(admin.name, "Admin");
  EXPECT_EQ(admin.role, "admin");
  EXPECT_TRUE(admin.isActive);
  // The prefix marks a bcrypt hash of cost 12. Searching backwards from position 0 can match only
  // at the start, so the result 0 means "begins with".
  EXPECT_EQ(admin.passwordHash.rfind("$2b$12$", 0), 0u);

  // The generated password is never logged; the warning names the reset command.
  auto warnings = logs.With(kWarning);
  ASSERT_EQ(warnings.size(), 1u) << logs.All();
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["email"], "admin");
  EXPECT_EQ(warnings[0]["command"], "dovretan-server reset-password --email admin");
  // Looks for the bcrypt prefix in all fields of all records, so a logged password hash would be
  // found wherever it stood.
  EXPECT_EQ(logs.All().find("$2b$"), std::string::npos);
  const std::pair<const char*, int> counts[] = {{"Source templates seeded", 11},
                                                {"Destination templates seeded", 9},
                                                {"Processor templates seeded", 28},
                                                {"Default roles seeded", 4}};
  for (const auto& [msg, count] : counts) {
    auto lines = logs.With(msg);
    // Each catalog is summed up in one record per run, not one per entry.
    ASSERT_EQ(lines.size(), 1u) << msg;
    EXPECT_EQ(lines[0]["count"], count) << msg;
  }

  // A restart adds nothing, keeps the administrator and warns no more.
  logs.Clear();
  // Moves time on so that a role written again by the second run would carry a different
  // updatedAt, which the check on roles_after would catch.
  clock_.Advance(std::chrono::hours(1));
  RunAllFrom(ctx_, S(), CatalogFiles(), clock_);
  SeedAdminUserAt(ctx_, S(), cfg, clock_);
  EXPECT_EQ(S().Sources().List(ctx_).size(), 11u);
  EXPECT_EQ(S().Destinations().List(ctx_).size(), 9u);
  EXPECT_EQ(S().ProcessorTemplates().List(ctx_).size(), 28u);
  auto roles_after = S().Roles().List(ctx_);
  EXPECT_EQ(roles_after.size(), 4u);
  for (const auto& r : roles_after) EXPECT_NE(r.updatedAt, clock_.Now()) << r.slug;
  auto users_after = S().Users().List(ctx_);
  ASSERT_EQ(users_after.size(), 1u);
  // The admin reference still points into the list read before the restart. A regenerated password
  // would give another hash, so equality shows that the user was left alone.
  EXPECT_EQ(users_after[0].passwordHash, admin.passwordHash);
  EXPECT_TRUE(logs.With(kWarning).empty());
  EXPECT_TRUE(logs.With("Default admin user created").empty());
}

// Edits one role and one source, then seeds again: the role exists and is skipped, while the
// source is upserted from its catalog and loses the edit.
TEST_P(SeedBackendTest, UserChangesToRolesSurviveButCatalogEntriesAreRestored) {
  RunAllFrom(ctx_, S(), CatalogFiles(), clock_);
  models::Role viewer = S().Roles().GetBySlug(ctx_, "viewer");
  viewer.permissions = std::vector<std::string>{"pipelines:read"};
  viewer.description = "edited";
  S().Roles().UpsertBySlug(ctx_, viewer);

  auto sources = S().Sources().List(ctx_);
  auto syslog = std::find_if(sources.begin(), sources.end(),
                             [](const auto& s) { return s.name == "Syslog TCP"; });
  // Stops the test before the iterator is dereferenced if the catalog no longer has this name.
  ASSERT_NE(syslog, sources.end());
  // Copied now, because the next line overwrites the description it is later compared with.
  const std::string original = syslog->description;
  syslog->description = "edited by a user";
  // The name is the key and stays unchanged, so this alters the seeded entry and adds no second
  // one.
  S().Sources().UpsertByName(ctx_, *syslog);

  RunAllFrom(ctx_, S(), CatalogFiles(), clock_);
  models::Role after = S().Roles().GetBySlug(ctx_, "viewer");
  EXPECT_EQ(after.permissions, std::vector<std::string>{"pipelines:read"});
  EXPECT_EQ(after.description, "edited");
  for (const auto& s : S().Sources().List(ctx_)) {
    if (s.name == "Syslog TCP") {
      EXPECT_EQ(s.description, original);
    }
  }
}

TEST_P(SeedBackendTest, AdminPasswordAndEmailFromConfig) {
  LogCapture logs;
  config::Config cfg;
  cfg.auth.local.adminEmail = "ops@example.test";
  cfg.auth.local.adminPassword = "configured-password";
  SeedAdminUserAt(ctx_, S(), cfg, clock_);
  models::User u = S().Users().GetByEmail(ctx_, "ops@example.test");
  // A bcrypt hash contains a random salt, so it can't be compared with an expected string; the
  // password is checked against it instead.
  EXPECT_TRUE(auth::CheckPassword("configured-password", u.passwordHash));
  EXPECT_TRUE(logs.With(kWarning).empty());
  EXPECT_EQ(logs.With("Default admin user created").size(), 1u);

  // Changing the configured e-mail later creates a second administrator.
  cfg.auth.local.adminEmail = "";
  cfg.auth.local.adminPassword = "";
  SeedAdminUserAt(ctx_, S(), cfg, clock_);
  EXPECT_EQ(S().Users().List(ctx_).size(), 2u);
  auto warnings = logs.With(kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["command"], "dovretan-server reset-password --email admin");
}

// The parameter itself becomes the test name's suffix, so values must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, SeedBackendTest, ::testing::Values("fake", "bolt"),
                         [](const auto& info) { return info.param; });

TEST(SeedBoltTest, RestartSeedsInOneCommit) {
  auto b = OpenBolt();
  // Needed to reach the database's commit counter. A cast to a reference throws if the store is of
  // another type, so no null check follows.
  auto& bolt = dynamic_cast<store::bolt::BoltStore&>(*b->store);
  FakeClock clock;
  RunAllFrom(Context::Background(), bolt, CatalogFiles(), clock);
  // Read after the first run, so that the difference counts the restart alone.
  uint64_t before = bolt.db().LastCommitForTest();
  RunAllFrom(Context::Background(), bolt, CatalogFiles(), clock);
  // A restart upserts 11 + 9 + 28 = 48 catalog entries. A rise of exactly one shows that they
  // share a commit instead of taking one each.
  EXPECT_EQ(bolt.db().LastCommitForTest(), before + 1);
  EXPECT_EQ(bolt.Sources().List(Context::Background()).size(), 11u);
  EXPECT_EQ(bolt.ProcessorTemplates().List(Context::Background()).size(), 28u);
  EXPECT_EQ(bolt.Roles().List(Context::Background()).size(), 4u);
}

// Checks the embedded files without a store, so a wrong entry shows up here apart from any seeding
// fault.
TEST(SeedCatalogTest, EmbeddedCatalogsHoldTheDecidedEntries) {
  std::map<std::string, nlohmann::json> files;
  for (const auto& f : CatalogFiles()) files[std::string(f.name)] = nlohmann::json::parse(f.data);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files["data/sources.json"].size(), 11u);
  EXPECT_EQ(files["data/destinations.json"].size(), 9u);
  EXPECT_EQ(files["data/processors.json"].size(), 28u);
  EXPECT_EQ(files["data/roles.json"].size(), 4u);
  std::set<std::string> slugs;
  for (const auto& p : files["data/processors.json"]) {
    // The insertion reports false for a slug already seen. Two templates with one slug would also
    // derive the same identifier.
    EXPECT_TRUE(slugs.insert(p["slug"].get<std::string>()).second) << p["slug"];
    EXPECT_TRUE(p["configSchema"].is_object()) << p["slug"];
    EXPECT_TRUE(p["defaultConfig"].is_object()) << p["slug"];
    if (p["slug"] == "drop-short-traces") {
      // The limit is in nanoseconds: 100000000 is 100 ms, so the filter matches spans shorter than
      // that.
      EXPECT_EQ(p["defaultConfig"]["traces"]["span"][0],
                "end_time_unix_nano - start_time_unix_nano < 100000000");
    }
  }
  for (const auto& r : files["data/roles.json"]) {
    const auto perms = r["permissions"].get<std::vector<std::string>>();
    // One comparison checks both directions: the admin role must end in "*", and a role with
    // another slug must not. Calling back() requires every role to list at least one permission.
    EXPECT_EQ(perms.back() == "*", r["slug"] == "admin") << r["slug"];
  }
}

TEST(SeedFailureTest, FailedUpsertIsLoggedAndTheRestGoesOn) {
  LogCapture logs;
  FakeStore s;
  FakeClock clock;
  // One entry from each of three catalogs: the source is matched by name, the template and the
  // role by slug. That leaves 11 - 1 = 10, 28 - 1 = 27 and 4 - 1 = 3 stored.
  s.state().fail_writes = {"Syslog TCP", "custom-filter", "viewer"};
  RunAllFrom(Context::Background(), s, CatalogFiles(), clock);
  EXPECT_EQ(s.state().sources.size(), 10u);
  EXPECT_EQ(s.state().templates.size(), 27u);
  EXPECT_EQ(s.state().roles.size(), 3u);
  auto failed = logs.With("Failed to upsert source template");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["name"], "Syslog TCP");
  EXPECT_EQ(failed[0]["level"], "ERROR");
  // at(0) throws when the record is missing, so the test fails cleanly where [0] would be
  // undefined.
  EXPECT_EQ(logs.With("Failed to upsert processor template").at(0)["slug"], "custom-filter");
  EXPECT_EQ(logs.With("Failed to upsert role").at(0)["slug"], "viewer");
  // The counts are the files' entries, failed ones included.
  EXPECT_EQ(logs.With("Source templates seeded").at(0)["count"], 11);
  EXPECT_EQ(logs.With("Processor templates seeded").at(0)["count"], 28);
  EXPECT_EQ(logs.With("Default roles seeded").at(0)["count"], 4);
}

// A failed lookup must not be taken for "role missing", since the write that follows would replace
// the user's permissions with the catalog's.
TEST(SeedFailureTest, RoleLookupFailureNeverOverwritesTheStoredRole) {
  LogCapture logs;
  FakeStore s;
  FakeClock clock;
  models::Role edited;
  edited.id = ObjectID::New();
  edited.slug = "operator";
  edited.permissions = std::vector<std::string>{"collectors:read"};
  // Placed straight into the fake's state, so the role is there before the first seeding run.
  s.state().roles.push_back(edited);
  s.state().fail_role_lookup = true;
  RunAllFrom(Context::Background(), s, CatalogFiles(), clock);
  ASSERT_EQ(s.state().roles.size(), 1u);
  EXPECT_EQ(s.state().roles[0].permissions, edited.permissions);
  // One record for each of the four catalog roles: the failure of one lookup does not stop the
  // next.
  EXPECT_EQ(logs.With("Failed to look up role").size(), 4u);
}

TEST(SeedFailureTest, ZeroIdentifierRoleIsBackfilledKeepingPermissions) {
  LogCapture logs;
  FakeStore s;
  FakeClock clock;
  // The identifier is left unset and so is zero, which is the condition that triggers the
  // backfill.
  models::Role legacy;
  legacy.slug = "admin";
  legacy.permissions = std::vector<std::string>{"custom:read"};
  s.state().roles.push_back(legacy);
  RunAllFrom(Context::Background(), s, CatalogFiles(), clock);
  models::Role admin = s.Roles().GetBySlug(Context::Background(), "admin");
  EXPECT_FALSE(admin.id.IsZero());
  EXPECT_EQ(admin.permissions, legacy.permissions);
  // Shows that the role was written in this run, while its permissions were carried over from the
  // stored record.
  EXPECT_EQ(admin.updatedAt, clock.Now());
  auto lines = logs.With("Backfilled zero ObjectID on role");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["newId"], admin.id.Hex());
}

TEST(SeedFailureTest, UnreadableOrMissingCatalogIsSkipped) {
  LogCapture logs;
  FakeStore s;
  FakeClock clock;
  std::vector<embed::File> files;
  for (const auto& f : CatalogFiles()) {
    if (f.name == "data/sources.json") continue;  // missing
    // Valid JSON, but with a number where the name must be text; this too is reported as a parse
    // failure, and no entry of the file is stored.
    if (f.name == "data/destinations.json") {
      files.push_back({f.name, "[{\"name\": 5}]"});  // wrong type
      continue;
    }
    files.push_back(f);
  }
  RunAllFrom(Context::Background(), s, files, clock);
  EXPECT_TRUE(s.state().sources.empty());
  EXPECT_TRUE(s.state().destinations.empty());
  // The catalogs after the two bad ones are still seeded in full.
  EXPECT_EQ(s.state().templates.size(), 28u);
  EXPECT_EQ(s.state().roles.size(), 4u);
  EXPECT_EQ(logs.With("Failed to read seed file").at(0)["path"], "data/sources.json");
  EXPECT_EQ(logs.With("Failed to parse seed file").at(0)["path"], "data/destinations.json");
}

TEST(SeedFailureTest, AdminCreateFailureIsLogged) {
  LogCapture logs;
  FakeStore s;
  FakeClock clock;
  // The administrator is matched by e-mail, which is "admin" under the default configuration.
  s.state().fail_writes = {"admin"};
  SeedAdminUserAt(Context::Background(), s, config::Config{}, clock);
  EXPECT_TRUE(s.state().users.empty());
  EXPECT_EQ(logs.With("Failed to seed admin user").size(), 1u);
  // The warning belongs to a created user only; here it would point to a reset command for a user
  // that does not exist.
  EXPECT_TRUE(logs.With(kWarning).empty());

  config::Config long_pw;
  // bcrypt takes at most 72 bytes of a password, so 73 is the shortest length that is refused.
  // Hashing comes before the write, so this run logs the hash failure and never reaches the
  // failing store.
  long_pw.auth.local.adminPassword = std::string(73, 'x');
  SeedAdminUserAt(Context::Background(), s, long_pw, clock);
  EXPECT_EQ(logs.With("Failed to hash admin password").size(), 1u);
}

}  // namespace
}  // namespace dovretan::seeds
