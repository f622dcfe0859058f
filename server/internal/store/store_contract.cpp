// Contract cases every DataStore back-end must pass (see store_contract.h).
#include "server/internal/store/store_contract.h"

#include <algorithm>
#include <thread>

#include "common/testing.h"

namespace dovretan::store::contract {

// Skips a case the back-end lists as unbuilt before anything is opened, then opens a store on a
// fresh fake clock. GTEST_SKIP returns from SetUp, so opened_ stays empty and TearDown has to cope
// with that.
void StoreContractTest::SetUp() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // GoogleTest appends the parameter to the name, so ThroughputQueries/0 becomes
  // ThroughputQueries, the form used in the unbuilt set. Without a slash, find gives npos and
  // substr keeps the whole name.
  name = name.substr(0, name.find('/'));
  if (GetParam().unbuilt.count(name)) {
    GTEST_SKIP() << "not built yet for the " << GetParam().name << " store";
  }
  // Time starts at this fixed instant and the cases move it with Advance, which is why they can
  // compare stamped times with clock_->Now() for exact equality.
  clock_ = std::make_shared<FakeClock>(Time::ParseRFC3339("2025-06-01T12:00:00Z"));
  opened_ = GetParam().open(clock_);
  // A skip or fatal failure raised inside open returns from open alone, not from SetUp. This check
  // stops here, so that a skipped back-end is not then reported as failed for having no store.
  if (IsSkipped() || HasFailure()) return;
  ASSERT_NE(opened_.store, nullptr);
}

// Runs after skipped and failed cases too, hence the tests for an empty store and an empty
// cleanup. The fixture lets go of the store before cleanup runs, so keep that order.
void StoreContractTest::TearDown() {
  if (opened_.store) {
    // A case may already have closed the store, as the last one in this file does, so an Error
    // from this second Close must not fail the test.
    try {
      opened_.store->Close(ctx_);
    } catch (const Error&) {
    }
    opened_.store.reset();
  }
  if (opened_.cleanup) opened_.cleanup();
}

namespace {

using dovretan::testing::CodeOf;

// Builds a collector whose texts derive from its id: "b2" gives name-b2 and host-b2, which the
// search cases rely on. The ObjectID stays zero and tags stay unset, while processors is a present
// but empty list.
models::Collector NewCollector(const std::string& id) {
  models::Collector c;
  c.collectorId = id;
  c.name = "name-" + id;
  c.hostname = "host-" + id;
  c.status = "healthy";
  c.environment = "production";
  c.managementMode = "agent";
  c.processors = std::vector<models::ProcessorRef>{};
  return c;
}

Time T(const char* text) { return Time::ParseRFC3339(text); }

// ---- records survive the store unchanged ------------------------------------------------------

TEST_P(StoreContractTest, RecordsRoundTripUnchanged) {
  // The two records differ in tags: an empty list here, no list at all in the other. A store must
  // keep that difference, because one is written to JSON as an array and the other as null.
  models::Collector with_tags = NewCollector("c-tags");
  with_tags.tags = std::vector<std::string>{};
  // The fraction checks that sub-second precision survives and that it prints again as .25,
  // without padding zeros.
  with_tags.lastSeenAt = T("2025-03-01T10:15:30.25Z");
  models::Collector no_tags = NewCollector("c-null");
  // Create may write the identifier the store chose back into the record it is given. The later
  // comparisons with the local records depend on this wherever the store assigns a fresh id.
  store().Collectors().Create(ctx_, with_tags);
  store().Collectors().Create(ctx_, no_tags);

  // Comparing the JSON text covers every serialised field at once, including null against empty,
  // so a field the store drops shows up without a check of its own.
  for (const auto* c : {&with_tags, &no_tags}) {
    models::Collector got = store().Collectors().Get(ctx_, c->collectorId);
    EXPECT_EQ(models::ToJsonText(got), models::ToJsonText(*c));
  }
  auto j = nlohmann::json::parse(models::ToJsonText(store().Collectors().Get(ctx_, "c-tags")));
  // The embedded store keeps a collector's zero id; MongoDB gives it a fresh one.
  if (embedded()) {
    EXPECT_EQ(j["_id"], "000000000000000000000000");
  }
  EXPECT_EQ(j["_id"], with_tags.id.Hex());
  EXPECT_TRUE(j["tags"].is_array());
  EXPECT_EQ(j["lastSeenAt"], "2025-03-01T10:15:30.25Z");
  // The collector was created without a createdAt and must come back with the zero time. Unlike an
  // event, a collector is not stamped with the current time by Create.
  EXPECT_EQ(j["createdAt"], "0001-01-01T00:00:00Z");
  auto n = nlohmann::json::parse(models::ToJsonText(store().Collectors().Get(ctx_, "c-null")));
  EXPECT_TRUE(n["tags"].is_null());
}

TEST_P(StoreContractTest, CollectorByObjectIDFindsTheCollectorWithThatIdentifier) {
  models::Collector first = NewCollector("c1");
  first.id = ObjectID::New();
  models::Collector second = NewCollector("c2");
  second.id = ObjectID::New();
  models::Collector without = NewCollector("c3");  // zero identifier, as agents register
  for (auto* c : {&first, &second, &without}) store().Collectors().Create(ctx_, *c);

  for (const auto* c : {&first, &second}) {
    models::Collector got = store().Collectors().GetByObjectID(ctx_, c->id.Hex());
    EXPECT_EQ(models::ToJsonText(got), models::ToJsonText(*c)) << c->collectorId;
  }
  // The zero identifier means "none" and must not match, even where c3 is stored with exactly that
  // value. Otherwise a lookup by an empty id would return some arbitrary collector registered by
  // an agent.
  EXPECT_EQ(CodeOf([&] { store().Collectors().GetByObjectID(ctx_, ObjectID().Hex()); }),
            Code::kNotFound);
}

TEST_P(StoreContractTest, ASecondCollectorWithTheSameIdIsADuplicate) {
  models::Collector first = NewCollector("c1");
  first.name = "first";
  store().Collectors().Create(ctx_, first);
  models::Collector second = NewCollector("c1");
  second.name = "second";
  EXPECT_EQ(CodeOf([&] { store().Collectors().Create(ctx_, second); }), Code::kDuplicate);
  // The refused Create must also leave the stored record alone: a store that wrote first and
  // checked for duplicates afterwards would return "second" here.
  EXPECT_EQ(store().Collectors().Get(ctx_, "c1").name, "first");
}

TEST_P(StoreContractTest, MissingRecordsAreNotFoundAndEmptyListsAreEmpty) {
  EXPECT_EQ(CodeOf([&] { store().Collectors().Get(ctx_, "nope"); }), Code::kNotFound);
  // Text that is not a valid ObjectID gives the same kNotFound as a well-formed but unknown one,
  // so callers handle a single outcome. The push job lookup with "xyz" below follows the same
  // rule.
  EXPECT_EQ(CodeOf([&] { store().Collectors().GetByObjectID(ctx_, "not-hex"); }), Code::kNotFound);
  EXPECT_EQ(CodeOf([&] { store().Collectors().GetByObjectID(ctx_, ObjectID::New().Hex()); }),
            Code::kNotFound);
  EXPECT_EQ(CodeOf([&] { store().ConfigPushJobs().Get(ctx_, "xyz"); }), Code::kNotFound);
  EXPECT_EQ(CodeOf([&] { store().ConfigPushJobs().Get(ctx_, ObjectID::New().Hex()); }),
            Code::kNotFound);
  EXPECT_EQ(CodeOf([&] { store().CollectorConfigs().FindLatest(ctx_, "c1"); }), Code::kNotFound);
  EXPECT_EQ(CodeOf([&] { store().CollectorConfigs().FindByHash(ctx_, "c1", "h"); }),
            Code::kNotFound);
  // An id of 2000 characters must count as simply unknown. A back-end with a limit on key length
  // has to turn its own key error into kNotFound.
  EXPECT_EQ(CodeOf([&] { store().Collectors().Get(ctx_, std::string(2000, 'x')); }),
            Code::kNotFound);

  EXPECT_TRUE(store().Collectors().List(ctx_, {}).empty());
  EXPECT_EQ(store().Collectors().Count(ctx_, {}), 0);
  // A limit of 0 means no limit, and a zero Time further down means from the beginning, so these
  // queries come back empty because nothing is stored, not because of their arguments.
  EXPECT_TRUE(store().CollectorEvents().FindRecent(ctx_, 0).empty());
  EXPECT_TRUE(store().CollectorConfigs().FindByCollector(ctx_, "c1", 0).empty());
  EXPECT_TRUE(store().CollectorMetrics().FindByCollector(ctx_, "c1", Time()).empty());
  EXPECT_TRUE(store().ConfigPushJobs().FindPendingRetries(ctx_, clock_->Now()).empty());
  EXPECT_TRUE(store().ComponentThroughput().LatestByCollector(ctx_, "c1").empty());
  EXPECT_TRUE(store().ComponentThroughput().LatestByEntity(ctx_, "c1").empty());
  EXPECT_TRUE(store().ComponentThroughput().TimeBuckets(ctx_, "c1", "", Time(), 0).empty());
  EXPECT_EQ(store().ComponentThroughput().FleetTotal(ctx_, Time()).totalRecordsPerSec, 0);
  EXPECT_TRUE(store().CollectorGroups().List(ctx_).empty());
  // A lookup for a single group throws when there is none, whereas List above returns an empty
  // result.
  EXPECT_EQ(CodeOf([&] { store().CollectorGroups().FindByCollectorID(ctx_, "c1"); }),
            Code::kNotFound);
  store().Collectors().Delete(ctx_, "absent");  // no error
  store().Ping(ctx_);
}

// ---- collectors ---------------------------------------------------------------------------------

TEST_P(StoreContractTest, CollectorListFiltersCountAndCountByField) {
  auto a = NewCollector("a1");
  a.hostname = "web-abc-01";
  auto b = NewCollector("b2");
  auto c = NewCollector("c3");
  c.status = "";
  auto d = NewCollector("d4");
  d.status = "offline";
  d.deregistered = true;
  // The records go in out of id order, so the embedded store passes the order check below only if
  // it sorts by collectorId and does not return them as inserted.
  for (auto* r : {&d, &b, &a, &c}) store().Collectors().Create(ctx_, *r);

  auto ids = [&](const CollectorListOpts& o) {
    std::vector<std::string> out;
    for (const auto& r : store().Collectors().List(ctx_, o)) out.push_back(r.collectorId);
    // Id order is part of the contract for the embedded store alone; for other back-ends the
    // result is sorted here so that just its contents are compared.
    if (!embedded()) std::sort(out.begin(), out.end());
    // Every filter tried through this helper also checks that Count applies the same conditions as
    // List.
    EXPECT_EQ(store().Collectors().Count(ctx_, o), static_cast<int64_t>(out.size()));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({}), (V{"a1", "b2", "c3", "d4"}));
  // Leaving deregistered unset returns both kinds, while false and true each select one, so the
  // option has three states and unset is not the same as false.
  EXPECT_EQ(ids({.deregistered = false}), (V{"a1", "b2", "c3"}));
  EXPECT_EQ(ids({.deregistered = true}), (V{"d4"}));
  EXPECT_EQ(ids({.status = "healthy"}), (V{"a1", "b2"}));
  // Search ignores case and matches part of a text: "ABC" finds the hostname web-abc-01, and
  // "NAME-B" finds the name name-b2.
  EXPECT_EQ(ids({.search = "ABC"}), (V{"a1"}));
  EXPECT_EQ(ids({.search = "NAME-B"}), (V{"b2"}));
  // Filters combine with "and": c3 matches the search but its status is empty, so nothing is left.
  EXPECT_EQ(ids({.status = "healthy", .search = "c3"}), V{});

  // Deregistered collectors and empty values are left out. a1 and b2 are healthy, c3 has no status
  // and d4 is deregistered, which gives 2 and no entry for "offline"; managementMode below counts
  // 3 because c3 does have that value.
  EXPECT_EQ(store().Collectors().CountByField(ctx_, "status"),
            (std::map<std::string, int64_t>{{"healthy", 2}}));
  EXPECT_EQ(store().Collectors().CountByField(ctx_, "managementMode"),
            (std::map<std::string, int64_t>{{"agent", 3}}));
  // A field that cannot be counted gives an empty map and no error, even though the collectors
  // here do have names.
  EXPECT_TRUE(store().Collectors().CountByField(ctx_, "name").empty());
  EXPECT_TRUE(store().Collectors().CountByField(ctx_, "tags").empty());
}

// Each row writes one set of loosely typed values onto the same starting record and checks how a
// value of the wrong type is treated. The starting values are chosen so that "cleared" and "left
// alone" can be told apart, for example a cpuPercent of 3 against a stored 0.
TEST_P(StoreContractTest, CollectorUpdateFieldsTable) {
  auto base = NewCollector("c1");
  base.name = "five";
  base.tags = std::vector<std::string>{"x"};
  base.lastSeenAt = T("2025-01-01T00:00:00Z");
  base.configDrift = true;
  base.deregistered = true;
  base.metrics.cpuPercent = 3;
  base.updatedAt = T("2025-01-01T00:00:00Z");
  Time t = T("2024-12-24T18:00:00.5Z");
  auto created = base;
  store().Collectors().Create(ctx_, created);  // Update replaces a stored collector
  // Takes over the identifier Create may have assigned. Update replaces the whole record, and
  // MongoDB refuses a replacement that changes _id.
  base.id = created.id;

  // What a wrong type does depends on the field: a number for name stores an empty text and a text
  // for cpuPercent stores 0, but a text for lastSeenAt or configDrift leaves the old value in
  // place. Bytes are accepted as text.
  struct Row {
    const char* what;
    FieldMap fields;
    std::function<void(const models::Collector&)> check;
  } rows[] = {
      {"name holding a number stores the empty name",
       {{"name", 5}},
       [](const auto& c) { EXPECT_EQ(c.name, ""); }},
      {"name holding text", {{"name", "new"}}, [](const auto& c) { EXPECT_EQ(c.name, "new"); }},
      {"name holding bytes",
       {{"name", FieldBytes{'h', 'i'}}},
       [](const auto& c) { EXPECT_EQ(c.name, "hi"); }},
      {"tags [a,1,b] keeps the texts",
       {{"tags", std::vector<nlohmann::json>{"a", 1, "b"}}},
       [](const auto& c) {
         EXPECT_EQ(c.tags, (std::vector<std::string>{"a", "b"}));
       }},
      {"tags null clears the list",
       {{"tags", kNull}},
       [](const auto& c) { EXPECT_FALSE(c.tags.has_value()); }},
      {"lastSeenAt null clears it",
       {{"lastSeenAt", kNull}},
       [](const auto& c) { EXPECT_FALSE(c.lastSeenAt.has_value()); }},
      {"lastSeenAt empty optional clears it",
       {{"lastSeenAt", std::optional<Time>()}},
       [](const auto& c) { EXPECT_FALSE(c.lastSeenAt.has_value()); }},
      {"lastSeenAt text leaves it",
       {{"lastSeenAt", "soon"}},
       [](const auto& c) { EXPECT_EQ(c.lastSeenAt, T("2025-01-01T00:00:00Z")); }},
      {"certExpiresAt time",
       {{"certExpiresAt", t}},
       [&](const auto& c) { EXPECT_EQ(c.certExpiresAt, t); }},
      {"metrics.cpuPercent text stores 0",
       {{"metrics.cpuPercent", "high"}},
       [](const auto& c) { EXPECT_EQ(c.metrics.cpuPercent, 0); }},
      {"metrics.memoryMb int64",
       {{"metrics.memoryMb", int64_t{512}}},
       [](const auto& c) { EXPECT_EQ(c.metrics.memoryMb, 512); }},
      {"metrics.memoryMb unsigned stores 0",
       {{"metrics.memoryMb", uint64_t{512}}},
       [](const auto& c) { EXPECT_EQ(c.metrics.memoryMb, 0); }},
      {"configDrift text leaves the flag",
       {{"configDrift", "no"}},
       [](const auto& c) { EXPECT_TRUE(c.configDrift); }},
      {"deregistered false clears the flag",
       {{"deregistered", false}},
       [](const auto& c) { EXPECT_FALSE(c.deregistered); }},
      {"health fields",
       {{"metrics.collectorHealthy", true}, {"metrics.collectorHealthError", "boom"}},
       [](const auto& c) {
         EXPECT_TRUE(c.metrics.collectorHealthy);
         EXPECT_EQ(c.metrics.collectorHealthError, "boom");
       }},
      {"unknown keys are ignored",
       {{"bogus", 1}, {"collectorId", "other"}},
       [](const auto& c) { EXPECT_EQ(c.collectorId, "c1"); }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto c = base;
    // Writing the starting record back undoes the previous row, so rows do not depend on their
    // order and a new one can go anywhere in the table.
    store().Collectors().Update(ctx_, c);
    store().Collectors().UpdateFields(ctx_, "c1", row.fields);
    auto got = store().Collectors().Get(ctx_, "c1");
    row.check(got);
    // The stamp is expected for every row, including those whose values are ignored: a call that
    // changes no other field still counts as an update.
    EXPECT_EQ(got.updatedAt, clock_->Now());
  }

  // updatedAt given: stored as given, not stamped now.
  store().Collectors().UpdateFields(ctx_, "c1", {{"updatedAt", t}});
  EXPECT_EQ(store().Collectors().Get(ctx_, "c1").updatedAt, t);
  // An empty map rewrites the record with updatedAt = now.
  clock_->Advance(std::chrono::seconds(1));
  store().Collectors().UpdateFields(ctx_, "c1", {});
  EXPECT_EQ(store().Collectors().Get(ctx_, "c1").updatedAt, clock_->Now());
}

TEST_P(StoreContractTest, CollectorChangesOfAMissingCollectorAreNotFound) {
  auto& cs = store().Collectors();
  EXPECT_EQ(CodeOf([&] { cs.UpdateFields(ctx_, "ghost", {{"name", "x"}}); }), Code::kNotFound);
  EXPECT_EQ(CodeOf([&] { cs.UpdateStatus(ctx_, "ghost", "healthy"); }), Code::kNotFound);
  EXPECT_EQ(CodeOf([&] { cs.UpdateHeartbeat(ctx_, "ghost", {}); }), Code::kNotFound);
  EXPECT_EQ(CodeOf([&] { cs.Deregister(ctx_, "ghost"); }), Code::kNotFound);
  // None of the failed calls above may have created the collector as a side effect, which a
  // careless upsert would do.
  EXPECT_EQ(CodeOf([&] { cs.Get(ctx_, "ghost"); }), Code::kNotFound);
  if (embedded()) {
    cs.Update(ctx_, NewCollector("ghost"));  // the embedded store's Update creates it
    EXPECT_EQ(cs.Get(ctx_, "ghost").name, "name-ghost");
  }
}

TEST_P(StoreContractTest, CollectorHeartbeatStatusAndDeregister) {
  auto c = NewCollector("c1");
  c.name = "";
  c.hostname = "old-host";
  c.version = "1.0";
  store().Collectors().Create(ctx_, c);

  // The first heartbeat leaves hostname, version and connectedSince unset. Such gaps must not
  // erase stored values, so "old-host" and "1.0" remain while status, metrics and lastSeenAt are
  // replaced.
  HeartbeatData hb;
  hb.status = "warning";
  hb.metrics.cpuPercent = 42;
  hb.lastSeenAt = T("2025-06-01T11:59:59Z");
  store().Collectors().UpdateHeartbeat(ctx_, "c1", hb);
  auto got = store().Collectors().Get(ctx_, "c1");
  EXPECT_EQ(got.status, "warning");
  EXPECT_EQ(got.metrics.cpuPercent, 42);
  EXPECT_EQ(got.hostname, "old-host");  // empty host name keeps name and hostname
  EXPECT_EQ(got.name, "");
  EXPECT_EQ(got.version, "1.0");
  EXPECT_EQ(got.lastSeenAt, hb.lastSeenAt);
  EXPECT_EQ(got.updatedAt, clock_->Now());
  EXPECT_FALSE(got.connectedSince.has_value());

  // The second heartbeat fills the gaps. The hostname is now taken over, and because the stored
  // name is still empty it becomes the name as well.
  hb.hostname = "new-host";
  hb.version = "2.0";
  hb.connectedSince = T("2025-06-01T11:00:00Z");
  store().Collectors().UpdateHeartbeat(ctx_, "c1", hb);
  got = store().Collectors().Get(ctx_, "c1");
  EXPECT_EQ(got.hostname, "new-host");
  EXPECT_EQ(got.name, "new-host");  // fills an empty name
  EXPECT_EQ(got.version, "2.0");
  EXPECT_EQ(got.connectedSince, hb.connectedSince);

  hb.hostname = "third-host";
  store().Collectors().UpdateHeartbeat(ctx_, "c1", hb);
  EXPECT_EQ(store().Collectors().Get(ctx_, "c1").name, "new-host");  // never overwritten

  // Moving the clock separates the stamp of UpdateStatus from those the heartbeats left; without
  // it the updatedAt check would pass even if UpdateStatus never set the field.
  clock_->Advance(std::chrono::minutes(1));
  store().Collectors().UpdateStatus(ctx_, "c1", "offline");
  got = store().Collectors().Get(ctx_, "c1");
  EXPECT_EQ(got.status, "offline");
  EXPECT_EQ(got.updatedAt, clock_->Now());

  // The conditional status write: only while the last contact is the one the caller read.
  EXPECT_FALSE(
      store().Collectors().UpdateStatusIfLastSeen(ctx_, "c1", "error", T("2025-06-01T11:00:00Z")));
  // The stored contact time is 11:59:59 and the caller claimed 11:00:00, so the write is refused
  // by returning false and the status stays "offline". This keeps a stale decision from
  // overwriting a newer heartbeat.
  EXPECT_EQ(store().Collectors().Get(ctx_, "c1").status, "offline");
  // An empty time stands for "never seen" and is no wildcard, so it does not match a collector
  // that has a contact time.
  EXPECT_FALSE(store().Collectors().UpdateStatusIfLastSeen(ctx_, "c1", "error", std::nullopt));
  EXPECT_TRUE(store().Collectors().UpdateStatusIfLastSeen(ctx_, "c1", "error", hb.lastSeenAt));
  EXPECT_EQ(store().Collectors().Get(ctx_, "c1").status, "error");
  // A missing collector throws kNotFound and does not return false, so callers can tell "changed
  // meanwhile" from "gone".
  EXPECT_EQ(CodeOf([&] {
              store().Collectors().UpdateStatusIfLastSeen(ctx_, "ghost", "x", std::nullopt);
            }),
            Code::kNotFound);

  // Deregister marks the record and keeps it readable, with deregisteredAt and updatedAt set to
  // the same instant. Delete further down is what removes it.
  store().Collectors().Deregister(ctx_, "c1");
  got = store().Collectors().Get(ctx_, "c1");
  EXPECT_TRUE(got.deregistered);
  EXPECT_EQ(got.deregisteredAt, clock_->Now());
  EXPECT_EQ(got.updatedAt, clock_->Now());

  store().Collectors().Delete(ctx_, "c1");
  EXPECT_EQ(CodeOf([&] { store().Collectors().Get(ctx_, "c1"); }), Code::kNotFound);
}

// Sixteen threads each change one target of a shared job and one field of a shared collector. A
// store that reads a whole record, changes it and writes it back without isolation would overwrite
// a neighbour's change, and the checks after the join would find the old value.
TEST_P(StoreContractTest, ConcurrentReadModifyWritesLoseNothing) {
  models::ConfigPushJob job;
  job.status = "pending";
  job.targets = std::vector<models::PushTarget>{};
  constexpr int kTargets = 16;
  for (int i = 0; i < kTargets; ++i) {
    job.targets->push_back({.collectorId = "c" + std::to_string(i), .status = "pending"});
  }
  store().ConfigPushJobs().Create(ctx_, job);
  auto collector = NewCollector("c1");
  store().Collectors().Create(ctx_, collector);

  // One field of the collector per writer (its JSON key, the value written); every change
  // must be in the stored record afterwards.
  struct Change {
    // A dotted key such as metrics.cpuPercent addresses a nested field. The value to write and the
    // JSON expected back are kept side by side because FieldValue and JSON are different types.
    const char* key;
    FieldValue value;
    nlohmann::json stored;
  };
  std::vector<Change> changes;
  for (const char* key :
       {"name", "status", "version", "hostname", "platform", "environment", "collectorType",
        "managementMode", "enrollmentLabel", "certSerialNumber", "connectionProtocol"}) {
    std::string text = std::string("new-") + key;
    changes.push_back({key, text, text});
  }
  for (const char* key : {"metrics.cpuPercent", "metrics.memoryMb", "metrics.uptimeSeconds",
                          "metrics.hostCpuPercent", "metrics.hostMemoryPercent"}) {
    // Gives every number its own value: eleven texts are already in the list, so the five metrics
    // receive 21 to 25, and a value landing in the wrong field is noticed.
    double value = 10.0 + static_cast<double>(changes.size());
    changes.push_back({key, value, value});
  }
  // The threads index changes by target number, so there must be exactly one change per target.
  // Adding a key means raising kTargets too.
  ASSERT_EQ(changes.size(), static_cast<size_t>(kTargets));

  std::vector<std::thread> threads;
  for (int i = 0; i < kTargets; ++i) {
    // The loop counter is captured by value because it moves on while the threads run. The rest is
    // captured by reference and must stay unmodified until the join.
    threads.emplace_back([&, i] {
      store().ConfigPushJobs().UpdateTargetStatus(ctx_, job.id.Hex(), "c" + std::to_string(i),
                                                  {.status = "applied"});
      store().Collectors().UpdateFields(ctx_, "c1", {{changes[i].key, changes[i].value}});
    });
  }
  // All writers must be finished before anything is read back, both for the result to be final and
  // because the threads refer to locals of this test.
  for (auto& t : threads) t.join();
  auto got = store().ConfigPushJobs().Get(ctx_, job.id.Hex());
  for (const auto& t : *got.targets) EXPECT_EQ(t.status, "applied") << t.collectorId;
  for (int i = 0; i < kTargets; ++i) {
    EXPECT_EQ(store().ConfigPushJobs().CountCompletedForCollector(ctx_, "c" + std::to_string(i)),
              1);
  }

  auto stored = nlohmann::json::parse(models::ToJsonText(store().Collectors().Get(ctx_, "c1")));
  for (const auto& c : changes) {
    std::string key = c.key;
    auto dot = key.find('.');
    // Splits metrics.cpuPercent at the dot and looks up stored["metrics"]["cpuPercent"]. A key
    // missing from the JSON yields null, which fails the comparison below.
    const nlohmann::json& field =
        dot == std::string::npos ? stored[key] : stored[key.substr(0, dot)][key.substr(dot + 1)];
    EXPECT_EQ(field, c.stored) << key;
  }
  EXPECT_EQ(stored["collectorId"], "c1");
}

// ---- events, configurations, metric samples -----------------------------------------------------

TEST_P(StoreContractTest, EventsNewestFirstWithLimitsAndSameInstantEventsKept) {
  Time base = T("2025-05-01T00:00:00Z");
  for (int i = 0; i < 8; ++i) {
    models::CollectorEvent e;
    e.collectorId = "c1";
    // Even minutes are "registered" and odd ones "status_changed", so the newest "registered"
    // event is at minute 6, not at minute 7.
    e.type = i % 2 ? "status_changed" : "registered";
    e.createdAt = base + std::chrono::minutes(i);
    store().CollectorEvents().Create(ctx_, e);
  }
  // Collector and time together do not identify an event. A back-end that builds its key from just
  // those two would keep one of this pair and fail the size check further down.
  for (int i = 0; i < 2; ++i) {  // two events of c2 at the same instant
    models::CollectorEvent e;
    e.collectorId = "c2";
    e.type = "disconnected";
    e.createdAt = base;
    store().CollectorEvents().Create(ctx_, e);
    EXPECT_FALSE(e.id.IsZero());
  }
  models::CollectorEvent now_event;  // a zero createdAt becomes now
  now_event.collectorId = "c3";
  store().CollectorEvents().Create(ctx_, now_event);
  EXPECT_EQ(now_event.createdAt, clock_->Now());

  // A limit of 0 returns all eight events. With 5 the newest ones at minutes 7 down to 3 remain,
  // so the limit must be applied after sorting newest first.
  auto all = store().CollectorEvents().FindByCollector(ctx_, "c1", 0);
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all.front().createdAt, base + std::chrono::minutes(7));
  auto five = store().CollectorEvents().FindByCollector(ctx_, "c1", 5);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five.back().createdAt, base + std::chrono::minutes(3));
  auto typed = store().CollectorEvents().FindByCollectorAndType(ctx_, "c1", "registered", 2);
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0].createdAt, base + std::chrono::minutes(6));
  EXPECT_EQ(store().CollectorEvents().FindByCollector(ctx_, "c2", 0).size(), 2u);
  auto recent = store().CollectorEvents().FindRecent(ctx_, 0);
  // Eight events of c1, two of c2 and one of c3. The last comes first because it was stamped with
  // the clock's June time while the others are from May.
  ASSERT_EQ(recent.size(), 11u);
  EXPECT_EQ(recent.front().collectorId, "c3");
  EXPECT_EQ(store().CollectorEvents().FindRecent(ctx_, 3).size(), 3u);
}

TEST_P(StoreContractTest, ConfigurationsFindAndUpdateStatus) {
  Time applied = T("2025-05-05T05:05:05Z");
  // Stores one configuration of c1. The calls below move both createdAt and the clock forward, so
  // the newest row is the same one whichever of the two a back-end orders by.
  auto make = [&](const char* hash, int version, int minute) {
    models::CollectorConfig c;
    c.collectorId = "c1";
    c.configHash = hash;
    c.version = version;
    c.status = "pending";
    c.createdAt = T("2025-05-01T00:00:00Z") + std::chrono::minutes(minute);
    store().CollectorConfigs().Create(ctx_, c);
  };
  make("h1", 1, 0);
  clock_->Advance(std::chrono::seconds(1));
  make("h2", 2, 1);
  clock_->Advance(std::chrono::seconds(1));
  make("h1", 3, 2);  // the same hash again, newer
  models::CollectorConfig other;
  // A back-end that joins id and other parts with "_" into one key could pick up this row when
  // scanning for "c1". The count of 3 below shows that it must not.
  other.collectorId = "c1_x";  // a collector whose id begins with "c1_"
  other.configHash = "h1";
  store().CollectorConfigs().Create(ctx_, other);

  EXPECT_EQ(store().CollectorConfigs().FindLatest(ctx_, "c1").version, 3);
  EXPECT_EQ(store().CollectorConfigs().FindByHash(ctx_, "c1", "h2").version, 2);
  // Hash h1 is stored as versions 1 and 3, and the lookup has to return the newer one.
  EXPECT_EQ(store().CollectorConfigs().FindByHash(ctx_, "c1", "h1").version, 3);
  auto rows = store().CollectorConfigs().FindByCollector(ctx_, "c1", 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].version, 3);
  EXPECT_EQ(rows[1].version, 2);
  EXPECT_EQ(store().CollectorConfigs().FindByCollector(ctx_, "c1", 0).size(), 3u);

  // With two rows sharing the hash, the status must reach the row FindByHash returns, since that
  // is where it is read back.
  store().CollectorConfigs().UpdateStatus(ctx_, "c1", "h1", "applied", "ok", applied);
  auto got = store().CollectorConfigs().FindByHash(ctx_, "c1", "h1");
  EXPECT_EQ(got.status, "applied");
  EXPECT_EQ(got.statusMessage, "ok");
  EXPECT_EQ(got.appliedAt, applied);
  EXPECT_EQ(got.updatedAt, clock_->Now());
  // A zero applied time keeps the stored appliedAt.
  store().CollectorConfigs().UpdateStatus(ctx_, "c1", "h1", "rejected", "bad", Time());
  got = store().CollectorConfigs().FindByHash(ctx_, "c1", "h1");
  EXPECT_EQ(got.status, "rejected");
  EXPECT_EQ(got.appliedAt, applied);
  EXPECT_EQ(
      CodeOf([&] { store().CollectorConfigs().UpdateStatus(ctx_, "c1", "nope", "x", "", Time()); }),
      Code::kNotFound);
}

TEST_P(StoreContractTest, MetricSamplesSinceOldestFirst) {
  Time base = T("2025-06-01T10:00:00Z");
  // The samples are written out of order and each carries its minute as cpuPercent, so after
  // sorting by time, row i must hold the value i.
  for (int i : {3, 1, 2, 0}) {
    models::CollectorMetricDoc s;
    s.collectorId = "c1";
    s.cpuPercent = i;
    s.timestamp = base + std::chrono::minutes(i);
    store().CollectorMetrics().Create(ctx_, s);
  }
  models::CollectorMetricDoc other;
  // "c10" begins with "c1", so a lookup by bare prefix would return this sample as a fifth row.
  other.collectorId = "c10";
  other.timestamp = base;
  store().CollectorMetrics().Create(ctx_, other);

  auto all = store().CollectorMetrics().FindByCollector(ctx_, "c1", Time());
  ASSERT_EQ(all.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(all[i].cpuPercent, i);
  // The lower bound is inclusive: starting at minute 2 returns the samples of minutes 2 and 3.
  auto since =
      store().CollectorMetrics().FindByCollector(ctx_, "c1", base + std::chrono::minutes(2));
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0].cpuPercent, 2);
}

// ---- push jobs ----------------------------------------------------------------------------------

TEST_P(StoreContractTest, PushJobTargetsAndFinders) {
  Time now = clock_->Now();
  models::ConfigPushJob job;
  job.status = "pending";
  job.targets = std::vector<models::PushTarget>{
      {.collectorId = "c1", .status = "retrying", .lastFailureReason = "old"},
      {.collectorId = "c2", .status = "applied"},
      {.collectorId = "c3", .status = "pending", .nextRetryAt = now + std::chrono::hours(1)},
  };
  store().ConfigPushJobs().Create(ctx_, job);
  ASSERT_FALSE(job.id.IsZero());
  std::string id = job.id.Hex();

  // Not among the targets: no target changes, the job's updatedAt is stamped, no error.
  clock_->Advance(std::chrono::seconds(5));
  store().ConfigPushJobs().UpdateTargetStatus(ctx_, id, "c9", {.status = "failed"});
  auto got = store().ConfigPushJobs().Get(ctx_, id);
  EXPECT_EQ(got.updatedAt, clock_->Now());
  // The first target is compared as a whole to show that an update for an unlisted collector does
  // not leak into another one.
  EXPECT_EQ(models::ToJsonText(got.targets.value()[0]), models::ToJsonText(job.targets.value()[0]));

  // Only the message: lastFailureReason stays; RetryCount 0 is stored.
  store().ConfigPushJobs().UpdateTargetStatus(
      ctx_, id, "c1", {.message = "trying", .retryCount = 0, .nextRetryAt = now});
  got = store().ConfigPushJobs().Get(ctx_, id);
  // Refers into got, so got must not be reassigned while t1 is in use.
  const auto& t1 = got.targets.value()[0];
  EXPECT_EQ(t1.status, "retrying");
  EXPECT_EQ(t1.message, "trying");
  EXPECT_EQ(t1.lastFailureReason, "old");
  EXPECT_EQ(t1.retryCount, 0);
  EXPECT_EQ(t1.nextRetryAt, now);

  auto ids = [](const std::vector<models::ConfigPushJob>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id.Hex());
    return out;
  };
  using V = std::vector<std::string>;
  // A retry is due once nextRetryAt is at or before the given time. c1 is due exactly now and c3
  // an hour later, so the job is found through c1 and listed once.
  EXPECT_EQ(ids(store().ConfigPushJobs().FindPendingRetries(ctx_, now)), V{id});
  // One tick earlier nothing is due, which pins the comparison to "at or before".
  EXPECT_EQ(ids(store().ConfigPushJobs().FindPendingRetries(ctx_, now - Duration(1))), V{});
  // Status and collector must match on the same target, and any status in the list will do. An
  // empty list matches nothing; it does not mean "any status".
  EXPECT_EQ(ids(store().ConfigPushJobs().FindByCollectorAndStatus(ctx_, "c2", {"applied"})), V{id});
  EXPECT_EQ(ids(store().ConfigPushJobs().FindByCollectorAndStatus(ctx_, "c2", {"failed"})), V{});
  EXPECT_EQ(ids(store().ConfigPushJobs().FindByCollectorAndStatus(ctx_, "c2", {})), V{});
  // A job counts as completed for a collector when that collector's own target is "applied",
  // whatever the job's overall status, which is still "pending" here.
  EXPECT_EQ(store().ConfigPushJobs().CountCompletedForCollector(ctx_, "c2"), 1);
  EXPECT_EQ(store().ConfigPushJobs().CountCompletedForCollector(ctx_, "c1"), 0);

  store().ConfigPushJobs().UpdateStatus(ctx_, id, "in-progress");
  EXPECT_EQ(store().ConfigPushJobs().Get(ctx_, id).status, "in-progress");
  EXPECT_EQ(
      CodeOf([&] { store().ConfigPushJobs().UpdateStatus(ctx_, ObjectID::New().Hex(), "x"); }),
      Code::kNotFound);
  // An unknown job is an error, unlike an unknown collector within an existing job, which was
  // accepted above.
  EXPECT_EQ(CodeOf([&] {
              store().ConfigPushJobs().UpdateTargetStatus(ctx_, ObjectID::New().Hex(), "c1", {});
            }),
            Code::kNotFound);
}

// ---- throughput ---------------------------------------------------------------------------------

models::ComponentThroughput Sample(const std::string& collector, const std::string& key,
                                   const std::string& type, double rps, Time ts) {
  models::ComponentThroughput s;
  s.collectorId = collector;
  s.componentKey = key;
  s.componentType = type;
  s.recordsPerSec = rps;
  s.timestamp = ts;
  return s;
}

TEST_P(StoreContractTest, ThroughputQueries) {
  auto& tp = store().ComponentThroughput();
  Time base = T("2025-06-01T11:00:00Z");
  std::vector<models::ComponentThroughput> batch = {
      Sample("c1", "otlp", "receiver", 5, base),
      Sample("c1", "otlp", "receiver", 7, base + std::chrono::seconds(10)),
      Sample("c1", "otlphttp/out", "exporter", 100, base + std::chrono::seconds(5)),
      Sample("c1|x", "otlp", "receiver", 1000, base),  // a collector whose id begins with "c1|"
  };
  // InsertBatch writes the new identifiers into the vector it is given, so it needs a named,
  // modifiable one. That is also why the empty batch below is a variable; it must be accepted
  // without error.
  tp.InsertBatch(ctx_, batch);
  for (const auto& s : batch) EXPECT_FALSE(s.id.IsZero());
  std::vector<models::ComponentThroughput> empty;
  tp.InsertBatch(ctx_, empty);

  // For c1's receiver the 7 at 10 seconds supersedes the 5, the exporter's 100 is not counted, and
  // the receiver of "c1|x" adds 1000.
  EXPECT_EQ(tp.FleetTotal(ctx_, Time()).totalRecordsPerSec, 7 + 1000);
  // The sample of "c1|x" lies at base, one second before the bound, so its 1000 drops out and 7
  // remains.
  EXPECT_EQ(tp.FleetTotal(ctx_, base + std::chrono::seconds(1)).totalRecordsPerSec, 7);

  auto found = tp.FindByCollector(ctx_, {.collectorId = "c1"});
  // Three and not four rows: the sample of "c1|x" must not be taken for one of c1 by a back-end
  // that separates key parts with "|".
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1].componentKey, "otlphttp/out");  // ascending timestamp
  EXPECT_EQ(tp.FindByCollector(ctx_, {.collectorId = "c1", .componentType = "exporter"}).size(),
            1u);
  // The bound is inclusive again, so the exporter sample at exactly 5 seconds is the first row.
  auto since =
      tp.FindByCollector(ctx_, {.collectorId = "c1", .since = base + std::chrono::seconds(5)});
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0].recordsPerSec, 100);

  auto latest = tp.LatestByCollector(ctx_, "c1");
  ASSERT_EQ(latest.size(), 2u);
  // The order of the latest samples is not part of the contract, so they are sorted here. "otlp"
  // comes first because it is a prefix of "otlphttp/out".
  std::sort(latest.begin(), latest.end(),
            [](const auto& a, const auto& b) { return a.componentKey < b.componentKey; });
  EXPECT_EQ(latest[0].componentKey, "otlp");
  EXPECT_EQ(latest[0].recordsPerSec, 7);
  EXPECT_EQ(latest[0].collectorId, "c1");
  EXPECT_EQ(latest[1].componentType, "exporter");

  // A second sample of one component at the same time replaces the first.
  std::vector<models::ComponentThroughput> again = {
      Sample("c1", "otlp", "receiver", 9, base + std::chrono::seconds(10))};
  tp.InsertBatch(ctx_, again);
  for (const auto& s : tp.LatestByCollector(ctx_, "c1")) {
    if (s.componentKey == "otlp") {
      EXPECT_EQ(s.recordsPerSec, 9);
    }
  }
}

// The fleet total sums, per collector and receiver, the sample with the latest timestamp (not
// the last one written); other component types do not count.
TEST_P(StoreContractTest, FleetTotalTakesTheLatestSampleOfEachReceiver) {
  auto& tp = store().ComponentThroughput();
  Time base = T("2025-06-01T11:00:00Z");
  std::vector<models::ComponentThroughput> older = {
      Sample("c1", "otlp", "receiver", 5, base),
      Sample("c1", "otlphttp/out", "exporter", 100, base + std::chrono::seconds(5)),
  };
  std::vector<models::ComponentThroughput> newer = {
      Sample("c1", "otlp", "receiver", 7, base + std::chrono::seconds(10))};
  // The samples arrive in separate batches, so the latest one has to be found across batches and
  // not just within the last insert.
  tp.InsertBatch(ctx_, older);
  tp.InsertBatch(ctx_, newer);
  EXPECT_EQ(tp.FleetTotal(ctx_, Time()).totalRecordsPerSec, 7);

  // A sample written later with an earlier timestamp does not replace the latest one.
  std::vector<models::ComponentThroughput> late = {
      Sample("c1", "otlp", "receiver", 3, base - std::chrono::seconds(10))};
  tp.InsertBatch(ctx_, late);
  EXPECT_EQ(tp.FleetTotal(ctx_, Time()).totalRecordsPerSec, 7);
  // The bound lies after every stored sample, and a receiver with nothing recent adds 0; its last
  // known rate is not carried forward.
  EXPECT_EQ(tp.FleetTotal(ctx_, base + std::chrono::seconds(11)).totalRecordsPerSec, 0);
}

TEST_P(StoreContractTest, ThroughputBucketsAndEntityAverages) {
  auto& tp = store().ComponentThroughput();
  ObjectID e1 = ObjectID::New(), e2 = ObjectID::New();
  auto at = [](int64_t secs) { return Time::FromUnix(secs); };
  std::vector<models::ComponentThroughput> batch = {
      Sample("c1", "a", "receiver", 10, at(100)),
      Sample("c1", "b", "receiver", 30, at(101)),
      Sample("c1", "a", "receiver", 40, at(114)),
  };
  batch[0].entityId = e1;
  batch[1].entityId = e1;
  batch[2].entityId = e2;
  tp.InsertBatch(ctx_, batch);

  // Widths of 0 and below fall back to 15 seconds, so all three give the same buckets. Starts are
  // rounded down to a multiple of the width: 100 and 101 fall into 90, and 114 falls into 105.
  for (int64_t width : {0, -5, 15}) {
    auto buckets = tp.TimeBuckets(ctx_, "c1", "", Time(), width);
    ASSERT_EQ(buckets.size(), 2u) << width;
    EXPECT_EQ(buckets[0].timestamp, at(90));
    EXPECT_EQ(buckets[0].recordsPerSec, 20);  // two components at 10 and 30 average 20
    EXPECT_EQ(buckets[1].timestamp, at(105));
    EXPECT_EQ(buckets[1].recordsPerSec, 40);
  }
  // With 60-second buckets, the samples of "a" at 100 and 114 both start at 60, and 10 and 40
  // average 25. Component "b" is filtered out before averaging.
  auto only_a = tp.TimeBuckets(ctx_, "c1", "a", Time(), 60);
  ASSERT_EQ(only_a.size(), 1u);
  EXPECT_EQ(only_a[0].timestamp, at(60));
  EXPECT_EQ(only_a[0].recordsPerSec, 25);

  // An id without samples and one that is not valid hex are left out of the result and raise no
  // error. The first entity averages 10 and 30 to 20.
  auto agg =
      tp.AggregateByEntityIDs(ctx_, {e1.Hex(), e2.Hex(), ObjectID::New().Hex(), "junk"}, Time());
  std::map<std::string, double> by_entity;
  for (const auto& a : agg) by_entity[a.entityId] = a.recordsPerSec;
  EXPECT_EQ(by_entity, (std::map<std::string, double>{{e1.Hex(), 20}, {e2.Hex(), 40}}));
  EXPECT_TRUE(tp.AggregateByEntityIDs(ctx_, {}, Time()).empty());
  // From second 101 on, inclusive, the first entity has just its sample of 30, so the average
  // changes from 20 to 30.
  EXPECT_EQ(tp.AggregateByEntityIDs(ctx_, {e1.Hex()}, at(101)).at(0).recordsPerSec, 30);

  auto by_latest = tp.LatestByEntity(ctx_, "c1");
  ASSERT_EQ(by_latest.size(), 2u);
  EXPECT_EQ(by_latest.at(e1.Hex()).recordsPerSec, 30);
  EXPECT_EQ(by_latest.at(e2.Hex()).recordsPerSec, 40);
  // The map key already carries the entity id, and the contract wants the field inside the value
  // left empty.
  EXPECT_TRUE(by_latest.at(e1.Hex()).entityId.empty());
}

// ---- whole store
// ---------------------------------------------------------------------------------

TEST_P(StoreContractTest, RunInTransactionRunsOnceAndCallsAfterCloseFail) {
  int runs = 0;
  // The callback receives its own context and passes it on to Create, which ties the write to the
  // transaction; using ctx_ inside would bypass that. The counter matters because transaction
  // helpers, MongoDB's among them, may run a callback again.
  store().RunInTransaction(ctx_, [&](const Context& c) {
    ++runs;
    auto collector = NewCollector("t1");
    store().Collectors().Create(c, collector);
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(store().Collectors().Get(ctx_, "t1").collectorId, "t1");
  // An Error thrown by the callback must reach the caller and not be swallowed by the transaction
  // wrapper.
  EXPECT_THROW(store().RunInTransaction(ctx_, [](const Context&) { throw Error::Conflict("x"); }),
               Error);

  // After Close both data access and Ping must throw an Error. Nothing that needs an open store
  // can follow this line in the test.
  store().Close(ctx_);
  EXPECT_THROW(store().Collectors().Get(ctx_, "t1"), Error);
  EXPECT_THROW(store().Ping(ctx_), Error);
}

}  // namespace
}  // namespace dovretan::store::contract
