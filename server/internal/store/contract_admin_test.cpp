// Contract cases of the users, roles, claim-mapping, alerting, audit and settings sub-stores
// (see store_contract.h).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/testing.h"
#include "server/internal/store/store_contract.h"

namespace dovretan::store::contract {
namespace {

using dovretan::testing::CodeOf;

// ---- Users --------------------------------------------------------------------------------------

TEST_P(StoreContractTest, UserEmailsAreUniqueAndCaseSensitive) {
  auto& users = store().Users();
  models::User ann{.email = "ann@example.com", .name = "Ann", .role = "admin"};
  users.Create(ctx_, ann);
  // Create fills in the identifier on the object it is given. The later lookups and updates go
  // through ann.id, so the test stops here if it was left zero.
  ASSERT_FALSE(ann.id.IsZero());

  models::User twin{.email = "ann@example.com", .name = "Twin"};
  // Twin differs from ann in name and has no identifier of its own, so the shared e-mail is the
  // one thing that can make this creation fail.
  EXPECT_EQ(CodeOf([&] { users.Create(ctx_, twin); }), Code::kDuplicate);
  models::User upper{.email = "ANN@example.com", .name = "Upper"};
  users.Create(ctx_, upper);  // a different e-mail
  // Ann and upper make two. A third would mean that the refused twin was written before the error
  // was raised.
  EXPECT_EQ(users.Count(ctx_), 2);

  EXPECT_EQ(users.GetByEmail(ctx_, "ann@example.com").id, ann.id);
  EXPECT_EQ(CodeOf([&] { users.GetByEmail(ctx_, "nobody@example.com"); }), Code::kNotFound);
  // "123" is too short to be an identifier, yet the answer is the same as for an unknown user: not
  // found, rather than an invalid argument.
  EXPECT_EQ(CodeOf([&] { users.Get(ctx_, "123"); }), Code::kNotFound);

  // The e-mail stays as it is in this update, so the uniqueness check has to leave out the user's
  // own record. Otherwise a plain rename would be refused as a duplicate of itself.
  ann.name = "Ann B.";
  users.Update(ctx_, ann);
  EXPECT_EQ(users.Get(ctx_, ann.id.Hex()).name, "Ann B.");

  // Taking another user's e-mail in an update is a duplicate and changes nothing.
  std::string upper_before = models::ToJsonText(users.Get(ctx_, upper.id.Hex()));
  // The copy keeps upper's identifier, so the update is aimed at upper's record while it carries
  // the e-mail of ann.
  models::User taken = upper;
  taken.email = "ann@example.com";
  taken.name = "Taken";
  EXPECT_EQ(CodeOf([&] { users.Update(ctx_, taken); }), Code::kDuplicate);
  // Comparing the whole record as JSON text catches a partial write in any serialized field, such
  // as the new name being saved although the e-mail was refused.
  EXPECT_EQ(models::ToJsonText(users.Get(ctx_, upper.id.Hex())), upper_before);
  // A store that keeps a separate lookup by e-mail could have moved it before refusing the update.
  // In that case this would return upper's identifier.
  EXPECT_EQ(users.GetByEmail(ctx_, "ann@example.com").id, ann.id);
  users.Delete(ctx_, upper.id.Hex());
  // The second deletion finds nothing and has to pass quietly. It isn't wrapped in CodeOf, so an
  // error thrown here would fail the test.
  users.Delete(ctx_, upper.id.Hex());
  EXPECT_EQ(users.List(ctx_).size(), 1u);
}

// Sixteen threads create users with one e-mail at the same time. A store that looks for the e-mail
// and writes the user in two separate steps could let several through. The outcomes are counted as
// created, duplicate or anything else, and have to come out as 1, 15 and 0.
TEST_P(StoreContractTest, ConcurrentCreationsWithOneEmailExactlyOneSucceeds) {
  auto& users = store().Users();
  constexpr int kWriters = 16;
  std::atomic<int> ok{0}, dup{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // The rest is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, i] {
      models::User u{.email = "race@example.com", .name = "u" + std::to_string(i)};
      try {
        users.Create(ctx_, u);
        ++ok;
      } catch (const Error& e) {
        // The conditional yields the counter itself, not a copy, so the increment lands on dup or
        // other. Catching the error inside the thread is needed, since an exception that leaves a
        // thread function ends the whole process.
        ++(e.IsDuplicate() ? dup : other);
      }
    });
  }
  // The counters are final only after all threads have ended. Destroying a thread that was not
  // joined would also terminate the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(dup.load(), kWriters - 1);
  EXPECT_EQ(other.load(), 0);
  // This checks the stored state against what the writers were told: a loser that got the
  // duplicate error but still left a record would raise the count.
  EXPECT_EQ(users.Count(ctx_), 1);
}

// ---- Roles --------------------------------------------------------------------------------------

TEST_P(StoreContractTest, RoleCreateNeverReplacesAndSlugChangesMove) {
  auto& roles = store().Roles();
  models::Role viewer{.slug = "viewer",
                      .name = "Viewer",
                      .permissions = std::vector<std::string>{"collectors:read"}};
  roles.Create(ctx_, viewer);
  ASSERT_FALSE(viewer.id.IsZero());

  models::Role impostor{
      .slug = "viewer", .name = "Impostor", .permissions = std::vector<std::string>{"*"}};
  EXPECT_EQ(CodeOf([&] { roles.Create(ctx_, impostor); }), Code::kDuplicate);
  // The name and the permissions are both read back, because a creation that overwrote the role
  // and then reported the duplicate would leave "*" under the viewer slug.
  EXPECT_EQ(roles.GetBySlug(ctx_, "viewer").name, "Viewer");
  EXPECT_EQ(*roles.GetBySlug(ctx_, "viewer").permissions,
            std::vector<std::string>{"collectors:read"});

  // Found by slug and by identifier.
  EXPECT_EQ(roles.Get(ctx_, "viewer").id, viewer.id);
  EXPECT_EQ(roles.Get(ctx_, viewer.id.Hex()).slug, "viewer");
  EXPECT_EQ(CodeOf([&] { roles.Get(ctx_, "nobody"); }), Code::kNotFound);

  // A slug change moves the role: stored once, under the new slug.
  models::Role moved = viewer;
  // The copy keeps viewer's identifier, which is how the store can tell a rename from a new role.
  // If the entry under the old slug were left behind, the list below would hold two roles.
  moved.slug = "reader";
  roles.Update(ctx_, moved);
  EXPECT_EQ(CodeOf([&] { roles.GetBySlug(ctx_, "viewer"); }), Code::kNotFound);
  EXPECT_EQ(roles.GetBySlug(ctx_, "reader").id, viewer.id);
  EXPECT_EQ(roles.List(ctx_).size(), 1u);

  // Moving onto another role's slug would replace it: refused.
  models::Role ops{.slug = "operator", .name = "Operator"};
  roles.Create(ctx_, ops);
  // This takes the role now called "reader", with its identifier, and points it at the slug that
  // ops already holds.
  models::Role clash = moved;
  clash.slug = "operator";
  EXPECT_EQ(CodeOf([&] { roles.Update(ctx_, clash); }), Code::kDuplicate);
  // Both sides are checked after the refusal. The target slug still leads to ops, and the role
  // that tried to move is still found under its former slug.
  EXPECT_EQ(roles.GetBySlug(ctx_, "operator").id, ops.id);
  EXPECT_EQ(roles.GetBySlug(ctx_, "reader").id, viewer.id);

  // Delete takes an identifier as well as a slug, and an unknown slug is no error. The three calls
  // together remove the two roles that exist.
  roles.Delete(ctx_, ops.id.Hex());
  roles.Delete(ctx_, "unknown-slug");
  roles.Delete(ctx_, "reader");
  EXPECT_TRUE(roles.List(ctx_).empty());
}

// Two upserts with one slug and different names have to end in a single role. The identifier is
// derived from the slug, so the second write gets the same identifier as the first and replaces
// that record.
TEST_P(StoreContractTest, RoleUpsertBySlugUsesTheStableId) {
  auto& roles = store().Roles();
  for (const char* name : {"Admin", "Administrator"}) {
    models::Role r{.slug = "admin", .name = name, .isDefault = true};
    roles.UpsertBySlug(ctx_, r);
    EXPECT_EQ(r.id, models::DeriveStableID("admin"));
  }
  auto all = roles.List(ctx_);
  ASSERT_EQ(all.size(), 1u);
  // The last write wins: the name of the second round is the one kept.
  EXPECT_EQ(all[0].name, "Administrator");
  models::Role no_slug{.name = "x"};
  // For a role without a slug the case does not fix an exact code; it asks for something other
  // than kUnknown. The list size below shows that neither attempt added a role.
  EXPECT_NE(CodeOf([&] { roles.UpsertBySlug(ctx_, no_slug); }), Code::kUnknown);
  EXPECT_NE(CodeOf([&] { roles.Create(ctx_, no_slug); }), Code::kUnknown);
  EXPECT_EQ(roles.List(ctx_).size(), 1u);
}

// ---- Claim mappings -----------------------------------------------------------------------------

TEST_P(StoreContractTest, ClaimMappingsCrud) {
  auto& maps = store().ClaimMappings();
  models::ClaimMapping m{.claimPath = "groups", .value = "ops", .role = "operator", .priority = 10};
  maps.Create(ctx_, m);
  // Create has put the identifier into m, so the same object can be changed and passed to Update.
  // The list stays at one entry, which shows that the update did not add a second mapping.
  m.priority = 20;
  maps.Update(ctx_, m);
  EXPECT_EQ(maps.Get(ctx_, m.id.Hex()).priority, 20);
  EXPECT_EQ(maps.List(ctx_).size(), 1u);
  maps.Delete(ctx_, m.id.Hex());
  maps.Delete(ctx_, m.id.Hex());
  EXPECT_EQ(CodeOf([&] { maps.Get(ctx_, m.id.Hex()); }), Code::kNotFound);
}

// ---- Alerting -----------------------------------------------------------------------------------

TEST_P(StoreContractTest, AlertRulesPersistPerPipeline) {
  auto& rules = store().AlertRules();
  // The test creates no pipeline records. Rules are stored and found by the pipeline's identifier
  // alone, and one without rules gives an empty list rather than an error.
  std::string p1 = ObjectID::New().Hex(), p2 = ObjectID::New().Hex();
  EXPECT_TRUE(rules.FindByPipeline(ctx_, p1).empty());

  // One rule is enabled and one is not, so the queries for enabled rules have something to leave
  // out.
  std::vector<models::AlertRule> set1 = {
      {.name = "high",
       .metric = "throughput",
       .operator_ = "gt",
       .threshold = 100,
       .enabled = true},
      {.name = "off", .metric = "error_rate", .operator_ = ">", .threshold = 1, .enabled = false},
  };
  rules.ReplaceForPipeline(ctx_, p1, set1);
  // The identifiers are written back into the caller's vector, one for each rule.
  for (const auto& r : set1) EXPECT_FALSE(r.id.IsZero());
  std::vector<models::AlertRule> set2 = {{.name = "p2", .enabled = true}};
  rules.ReplaceForPipeline(ctx_, p2, set2);

  auto got = rules.FindByPipeline(ctx_, p1);
  ASSERT_EQ(got.size(), 2u);
  auto enabled = rules.FindEnabledByPipeline(ctx_, p1);
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].name, "high");
  EXPECT_EQ(enabled[0].threshold, 100);
  // Three rules are stored by now. The enabled ones are "high" of p1 and "p2" of p2, and "off" is
  // skipped, which gives 2 across both pipelines.
  EXPECT_EQ(rules.FindAllEnabled(ctx_).size(), 2u);

  // Replacing swaps the whole set; other pipelines keep theirs.
  std::vector<models::AlertRule> set3 = {{.name = "only", .enabled = true}};
  rules.ReplaceForPipeline(ctx_, p1, set3);
  got = rules.FindByPipeline(ctx_, p1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "only");
  EXPECT_EQ(rules.FindByPipeline(ctx_, p2).size(), 1u);
  std::vector<models::AlertRule> none;
  // Replacing with an empty set clears the rules of p1. The rule of p2 is then the one enabled
  // rule left, hence the count of 1 below.
  rules.ReplaceForPipeline(ctx_, p1, none);
  EXPECT_TRUE(rules.FindByPipeline(ctx_, p1).empty());
  EXPECT_EQ(rules.FindAllEnabled(ctx_).size(), 1u);
}

// Four notifications are stored out of time order and then counted by status, listed with filters
// and limits, and searched for a firing one by rule and collector. The last step resolves the one
// found through a plain update.
TEST_P(StoreContractTest, AlertNotificationsListCountAndFiring) {
  auto& notes = store().AlertNotifications();
  auto counts = notes.CountByStatus(ctx_);
  // Just the embedded store is held to listing each status with a zero before anything is stored.
  // For another store the empty result is not compared.
  if (embedded()) {
    EXPECT_EQ(counts, (std::map<std::string, int64_t>{
                          {"acknowledged", 0}, {"firing", 0}, {"resolved", 0}}));
  }
  Time t0 = clock_->Now();
  ObjectID rule = ObjectID::New();
  struct Row {
    const char* status;
    const char* severity;
    int minutes;
  };
  std::vector<models::AlertNotification> stored;
  // The minutes run 0, 30, 10, 20, so the order of insertion cannot pass for the order by time.
  // Newest first is 30, 20, 10, 0.
  for (const Row& row : std::vector<Row>{{"resolved", "warning", 0},
                                         {"firing", "critical", 30},
                                         {"acknowledged", "critical", 10},
                                         {"firing", "warning", 20}}) {
    models::AlertNotification n{.ruleId = rule, .collectorId = "c1", .status = row.status};
    n.severity = row.severity;
    n.firedAt = t0 + std::chrono::minutes(row.minutes);
    // Both times are the same, so the expected order holds whichever of the two a store sorts by.
    n.createdAt = n.firedAt;
    notes.Create(ctx_, n);
    stored.push_back(n);
  }
  counts = notes.CountByStatus(ctx_);
  // Indexing the map gives 0 for a missing status, so a status that was left out shows up as a
  // failed comparison and not as an exception.
  EXPECT_EQ(counts["firing"], 2);
  EXPECT_EQ(counts["acknowledged"], 1);
  EXPECT_EQ(counts["resolved"], 1);

  auto all = notes.List(ctx_, {});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].firedAt, t0 + std::chrono::minutes(30));
  // The limit applies after sorting. The two newest fired at 30 and 20 minutes, whereas cutting in
  // order of insertion would give those at 0 and 30.
  auto two = notes.List(ctx_, {.limit = 2});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].firedAt, t0 + std::chrono::minutes(20));
  // Filters combine. Two notifications are firing and two are warnings, but just the one at 20
  // minutes is both.
  EXPECT_EQ(notes.List(ctx_, {.status = "firing", .severity = "warning"}).size(), 1u);
  EXPECT_TRUE(notes.List(ctx_, {.collectorId = "c2"}).empty());

  // Two notifications match this rule and collector. Which of them is returned is left open, so
  // the test looks at the status alone.
  auto firing = notes.FindFiringByRule(ctx_, rule.Hex(), "c1");
  EXPECT_EQ(firing.status, "firing");
  EXPECT_EQ(CodeOf([&] { notes.FindFiringByRule(ctx_, rule.Hex(), "c2"); }), Code::kNotFound);

  firing.status = "resolved";
  notes.Update(ctx_, firing);
  EXPECT_EQ(notes.Get(ctx_, firing.id.Hex()).status, "resolved");
}

// Writers that read one status race to change it: exactly one writes, the others find the
// status changed and write nothing; an absent notification is not found.
TEST_P(StoreContractTest, AlertNotificationStatusWritesAreConditional) {
  auto& notes = store().AlertNotifications();
  models::AlertNotification n{.ruleId = ObjectID::New(), .collectorId = "c1", .status = "firing"};
  n.firedAt = clock_->Now();
  notes.Create(ctx_, n);
  constexpr int kWriters = 8;
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      // Each writer changes its own copy of n, so the threads share no record. The original is
      // still needed for the two calls at the end.
      models::AlertNotification next = n;
      next.status = i % 2 == 0 ? "acknowledged" : "resolved";
      // The message names its writer. That ties the stored status to one index, so a record mixed
      // from two writers can be noticed.
      next.message = "writer " + std::to_string(i);
      // A writer that comes too late gets false, not an error. Nothing is caught in this thread,
      // so an exception here would end the process.
      if (notes.UpdateIfStatus(ctx_, next, "firing")) ++written;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(written.load(), 1);
  const auto stored = notes.Get(ctx_, n.id.Hex());
  EXPECT_NE(stored.status, "firing");
  // "writer " has seven characters, so the rest is the index. "writer 5" gives 5, which is odd,
  // and the status stored with it has to be "resolved".
  const int winner = std::stoi(stored.message.substr(7));
  EXPECT_EQ(stored.status, winner % 2 == 0 ? "acknowledged" : "resolved");

  models::AlertNotification gone = n;
  gone.id = ObjectID::New();
  EXPECT_EQ(CodeOf([&] { notes.UpdateIfStatus(ctx_, gone, "firing"); }), Code::kNotFound);
  // A zero identifier names no record at all and counts as a bad argument. The fresh identifier
  // above is well formed but unknown, which is reported as not found.
  gone.id = ObjectID();
  EXPECT_EQ(CodeOf([&] { notes.UpdateIfStatus(ctx_, gone, "firing"); }), Code::kInvalidArgument);
}

// One channel is stored enabled and one disabled. The enabled list has to follow the current flag:
// it holds one channel at first and both after the second is switched on by an update.
TEST_P(StoreContractTest, NotificationChannelsEnabledOnly) {
  auto& channels = store().NotificationChannels();
  models::NotificationChannel on{.name = "on",
                                 .type = "webhook",
                                 .config = {{"url", "https://hooks.example.com/a"}},
                                 .enabled = true};
  models::NotificationChannel off{.name = "off", .type = "webhook", .enabled = false};
  channels.Create(ctx_, on);
  channels.Create(ctx_, off);
  EXPECT_EQ(channels.List(ctx_).size(), 2u);
  auto enabled = channels.ListEnabled(ctx_);
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].config["url"], "https://hooks.example.com/a");
  off.enabled = true;
  channels.Update(ctx_, off);
  EXPECT_EQ(channels.ListEnabled(ctx_).size(), 2u);
  channels.Delete(ctx_, on.id.Hex());
  EXPECT_EQ(CodeOf([&] { channels.Get(ctx_, on.id.Hex()); }), Code::kNotFound);
}

// ---- Audit log ----------------------------------------------------------------------------------

// A search matches its text literally: regular-expression characters match only themselves.
TEST_P(StoreContractTest, AuditSearchIsLiteral) {
  auto& audit = store().AuditLogs();
  // The e-mails are chosen so that a search read as a pattern gives other counts than a literal
  // one. The action and the resource contain none of the searched texts, so the e-mail alone
  // decides.
  for (const char* email : {"a.b@example.com", "aXb@example.com", "c+d(e)@example.com"}) {
    models::AuditLog e{.action = "login_success", .actorEmail = email, .resource = "User"};
    audit.Create(ctx_, e);
  }
  struct Case {
    const char* search;
    int64_t total;
  };
  // As a pattern "a.b" would also find "aXb", "a*b" would find any b, and "^a" would find two
  // entries; literally they give 1, 0 and 0. "[" and "d(" would not even be valid patterns. "A.B@"
  // shows that case is ignored, and "." occurs in all three e-mails.
  for (const Case& c : std::vector<Case>{{"a.b", 1},
                                         {"A.B@", 1},
                                         {".", 3},
                                         {"a*b", 0},
                                         {"c+d(e)", 1},
                                         {"d(", 1},
                                         {"[", 0},
                                         {"^a", 0}}) {
    EXPECT_EQ(audit.List(ctx_, {.search = c.search}).total, c.total) << c.search;
  }
}

// Ten entries one minute apart are queried by action, actor, text and time, with and without
// paging. Even numbers are collector updates and odd ones are user creations, five of each, and
// entry 0 alone has the e-mail with the non-ASCII letter.
TEST_P(StoreContractTest, AuditListFiltersPagesAndBounds) {
  auto& audit = store().AuditLogs();
  Time t0 = clock_->Now();
  for (int i = 0; i < 10; ++i) {
    models::AuditLog e{.action = i % 2 ? "user_created" : "collector_updated",
                       .actorId = "u1",
                       .actorEmail = i == 0 ? "zoë@example.com" : "ops@example.com",
                       .resource = i % 2 ? "User" : "Collector"};
    // The time is set before Create and has to be kept, since the bounds and the order below are
    // worked out from it.
    e.createdAt = t0 + std::chrono::minutes(i);
    audit.Create(ctx_, e);
  }

  auto all = audit.List(ctx_, {});
  EXPECT_EQ(all.total, 10);
  ASSERT_EQ(all.entries.size(), 10u);
  EXPECT_EQ(all.entries[0].createdAt, t0 + std::chrono::minutes(9));  // newest first

  struct Case {
    const char* name;
    AuditLogListOpts opts;
    // The total counts the matches before skip and limit are applied, while page is the number of
    // entries handed back.
    int64_t total;
    size_t page;
  };
  // Skipping 8 of 10 leaves 2 entries even with a limit of 5, and the total stays 10. The bounds
  // at minutes 2 and 4 include both ends, giving entries 2, 3 and 4. "OPS@" finds 9 because entry
  // 0 has another e-mail.
  std::vector<Case> cases = {
      {"skip all", {.skip = 10}, 10, 0},
      {"skip past end", {.skip = 11}, 10, 0},
      {"skip and limit", {.skip = 8, .limit = 5}, 10, 2},
      {"limit", {.limit = 3}, 10, 3},
      {"action", {.action = "user_created"}, 5, 5},
      {"search in capitals", {.search = "OPS@"}, 9, 9},
      {"search folds beyond ASCII", {.search = "ZOË@"}, 1, 1},
      {"search resource", {.search = "colLECT"}, 5, 5},
      {"since and until inclusive",
       {.since = t0 + std::chrono::minutes(2), .until = t0 + std::chrono::minutes(4)},
       3,
       3},
      {"until exactly the first", {.until = t0}, 1, 1},
      {"actor", {.actorId = "u2"}, 0, 0},
  };
  for (const auto& c : cases) {
    auto page = audit.List(ctx_, c.opts);
    EXPECT_EQ(page.total, c.total) << c.name;
    EXPECT_EQ(page.entries.size(), c.page) << c.name;
  }
  // Newest first, skipping 8 passes over minutes 9 down to 2, so the entries left are those of
  // minutes 1 and 0.
  auto skipped = audit.List(ctx_, {.skip = 8});
  ASSERT_EQ(skipped.entries.size(), 2u);
  EXPECT_EQ(skipped.entries[0].createdAt, t0 + std::chrono::minutes(1));

  // With no time set, Create takes it from the store's clock and writes it back together with the
  // identifier.
  models::AuditLog now_entry{.action = "login"};
  audit.Create(ctx_, now_entry);
  EXPECT_EQ(now_entry.createdAt, clock_->Now());
  EXPECT_FALSE(now_entry.id.IsZero());
  auto actions = audit.DistinctActions(ctx_);
  // An empty answer is accepted and ends the check. Otherwise the order is not part of the
  // contract, so the actions are sorted before they are compared.
  if (!actions.empty()) {
    std::sort(actions.begin(), actions.end());
    EXPECT_EQ(actions, (std::vector<std::string>{"collector_updated", "login", "user_created"}));
  }
}

// Entries within one second whose times differ in fraction length (a whole second, .1, .15, .5)
// come out newest first, pages of two add up to the whole list, and the time bounds hold to the
// nanosecond.
TEST_P(StoreContractTest, AuditOrderWithinOneSecondAndPages) {
  auto& audit = store().AuditLogs();
  const Time t0 = Time::FromUnix(1767225600);  // a whole second
  using std::chrono::milliseconds;
  // The offsets are shuffled and differ in fraction length to catch a store that sorts times as
  // text. There "00.1Z" comes before "00Z", because a dot sorts before Z, and "00.15Z" comes
  // before "00.1Z". The last offset falls into the previous second.
  const std::vector<Duration> offsets = {milliseconds(150), Duration(0),       milliseconds(1500),
                                         milliseconds(100), milliseconds(500), milliseconds(1000),
                                         milliseconds(-1)};
  for (size_t i = 0; i < offsets.size(); ++i) {
    // Odd positions hold the offsets 0, 100 and 1000 milliseconds, which the case that filters by
    // action relies on.
    models::AuditLog e{.action = i % 2 ? "odd" : "even"};
    e.createdAt = t0 + offsets[i];
    audit.Create(ctx_, e);
  }
  auto all = audit.List(ctx_, {}).entries;
  ASSERT_EQ(all.size(), offsets.size());
  // The comparison is strict because all seven times differ. The expected order of offsets is
  // 1500, 1000, 500, 150, 100, 0, -1.
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_GT(all[i - 1].createdAt, all[i].createdAt) << i;
  }
  std::vector<models::AuditLog> paged;
  // Skips of 0, 2, 4 and 6 give pages of 2, 2, 2 and 1 entries, seven in all.
  for (int64_t skip = 0; skip < 8; skip += 2) {
    auto page = audit.List(ctx_, {.skip = skip, .limit = 2});
    EXPECT_EQ(page.total, 7);
    for (auto& e : page.entries) paged.push_back(std::move(e));
  }
  ASSERT_EQ(paged.size(), all.size());
  // Comparing identifiers position by position shows that no entry is repeated or lost where one
  // page ends and the next begins.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(paged[i].id, all[i].id) << i;

  struct Case {
    const char* name;
    AuditLogListOpts opts;
    int64_t total;
    std::optional<Time> newest;
  };
  // From .1 to .5 the entries at 100, 150 and 500 match, as both bounds are inclusive. One
  // nanosecond before t0 leaves just the entry at -1. Of the odd entries, those at 0 and 100 lie
  // within the range and the one at 1000 does not.
  const std::vector<Case> cases = {
      {"since .1 until .5",
       {.since = t0 + milliseconds(100), .until = t0 + milliseconds(500)},
       3,
       t0 + milliseconds(500)},
      {"until just before the second", {.until = t0 - Duration(1)}, 1, t0 + milliseconds(-1)},
      {"since the next second", {.since = t0 + milliseconds(1000)}, 2, t0 + milliseconds(1500)},
      {"action within a range",
       {.action = "odd", .since = t0, .until = t0 + milliseconds(999)},
       2,
       t0 + milliseconds(100)},
      {"nothing in range",
       {.since = t0 + milliseconds(600), .until = t0 + milliseconds(900)},
       0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto page = audit.List(ctx_, c.opts);
    EXPECT_EQ(page.total, c.total) << c.name;
    EXPECT_EQ(static_cast<int64_t>(page.entries.size()), c.total) << c.name;
    // The check for an empty page keeps a case that has already failed from reading the first
    // element of an empty vector.
    if (c.newest && !page.entries.empty()) {
      EXPECT_EQ(page.entries[0].createdAt, *c.newest) << c.name;
    }
  }
}

// Three entries get exactly the same time, as the clock is not advanced between them. A store that
// keyed its entries by time alone would overwrite the first two and report 1.
TEST_P(StoreContractTest, AuditEntriesAtOneInstantAreAllKept) {
  auto& audit = store().AuditLogs();
  for (int i = 0; i < 3; ++i) {
    models::AuditLog e{.action = "a" + std::to_string(i)};
    e.createdAt = clock_->Now();
    audit.Create(ctx_, e);
  }
  EXPECT_EQ(audit.List(ctx_, {}).total, 3);
}

// ---- Settings, canvases and pipeline snapshots --------------------------------------------------

TEST_P(StoreContractTest, GitSettingsAndCanvasesAreSingleDocuments) {
  auto& git = store().GitSettings();
  // Before the first write there are no settings, and that is an error for the caller to handle
  // rather than a record of defaults.
  EXPECT_EQ(CodeOf([&] { git.Get(ctx_); }), Code::kNotFound);
  models::GitSettingsDoc s{.branch = "main", .status = "ready"};
  git.Upsert(ctx_, s);
  s.branch = "prod";
  // The second upsert replaces the document, so the branch read back is "prod" and not "main".
  git.Upsert(ctx_, s);
  EXPECT_EQ(git.Get(ctx_).branch, "prod");

  auto& canvases = store().RoutingCanvases();
  EXPECT_EQ(CodeOf([&] { canvases.Get(ctx_, ""); }), Code::kNotFound);
  models::RoutingCanvasDoc layout;
  layout.viewport.zoom = 1.5;
  canvases.Upsert(ctx_, layout);
  EXPECT_EQ(canvases.Get(ctx_, "").viewport.zoom, 1.5);
  // A tenant without a canvas gets not found; the layout stored above is not handed out in its
  // place.
  EXPECT_EQ(CodeOf([&] { canvases.Get(ctx_, "tenant-b"); }), Code::kNotFound);
  models::RoutingCanvasDoc other{.tenantId = "tenant-b"};
  // The two canvases get different zoom values, 0.5 and 1.5, so that one overwriting the other
  // would show in the last two checks.
  other.viewport.zoom = 0.5;
  canvases.Upsert(ctx_, other);
  EXPECT_EQ(canvases.Get(ctx_, "tenant-b").viewport.zoom, 0.5);
  EXPECT_EQ(canvases.Get(ctx_, "").viewport.zoom, 1.5);
}

// Snapshots of a pipeline have to come back by version number, not by time or by order of
// creation. They are created as 2, 3, 1 and expected as 3, 2, 1. Lookup of one version and
// deletion of all versions of a pipeline are checked as well.
TEST_P(StoreContractTest, PipelineVersionsHighestFirst) {
  auto& versions = store().PipelineVersions();
  ObjectID pipeline = ObjectID::New(), other = ObjectID::New();
  // Created out of order, two of them in the same instant.
  for (int64_t v : {2, 3, 1}) {
    models::PipelineVersion pv{
        .pipelineId = pipeline, .version = v, .changeMessage = "v" + std::to_string(v)};
    versions.Create(ctx_, pv);
    EXPECT_FALSE(pv.createdAt.IsZero());
    // The clock moves after versions 2 and 1 but not after 3, so 3 and 1 share one instant.
    // Sorting by time, newest first, would leave those two tied and put 2 last.
    if (v != 3) clock_->Advance(std::chrono::seconds(1));
  }
  // The same version number exists under another pipeline, so a number is unique just within its
  // pipeline. This snapshot also has to survive the deletion below.
  models::PipelineVersion foreign{.pipelineId = other, .version = 1};
  versions.Create(ctx_, foreign);

  auto got = versions.FindByPipeline(ctx_, pipeline.Hex());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].version, 3);
  EXPECT_EQ(got[1].version, 2);
  EXPECT_EQ(got[2].version, 1);
  EXPECT_EQ(versions.FindByPipelineAndVersion(ctx_, pipeline.Hex(), 2).changeMessage, "v2");
  EXPECT_EQ(CodeOf([&] { versions.FindByPipelineAndVersion(ctx_, pipeline.Hex(), 9); }),
            Code::kNotFound);
  // A malformed pipeline identifier is treated as one without snapshots: not found when a single
  // version is asked for, and an empty list from FindByPipeline.
  EXPECT_EQ(CodeOf([&] { versions.FindByPipelineAndVersion(ctx_, "bad", 1); }), Code::kNotFound);
  EXPECT_TRUE(versions.FindByPipeline(ctx_, "bad").empty());

  versions.DeleteByPipeline(ctx_, pipeline.Hex());
  EXPECT_TRUE(versions.FindByPipeline(ctx_, pipeline.Hex()).empty());
  EXPECT_EQ(versions.FindByPipeline(ctx_, other.Hex()).size(), 1u);
  versions.DeleteByPipeline(ctx_, pipeline.Hex());  // none left: no error
}

}  // namespace
}  // namespace dovretan::store::contract
