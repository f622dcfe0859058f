// The source and destination catalogs, a collector's activations and the processor templates
// through the real server binary and its real git working tree: seeded entries and their
// filters, catalog writes with their audit records and refusals, activation files staged in
// git, masked secrets, bulk activation and coverage, the next publish's configuration checked by
// the project's own validator, and the OpenAPI document with the new operations.
#include <git2.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "common/context.h"
#include "common/time.h"
#include "server/internal/auth/jwt.h"
#include "server/internal/configgen/validator.h"
#include "server/internal/gitops/ids.h"
#include "server/internal/gitops/yaml_parse.h"
#include "server/internal/models/catalog.h"
#include "server/internal/models/fleet.h"
#include "server/internal/models/identity.h"
#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/e2e_util.h"

namespace dovretan::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the real server on a prepared directory, drives it over HTTP and checks each effect where
// it should land: in the answer, in the working tree and its git index, and, after the server has
// stopped, in the store and the dumped OpenAPI document. CatalogSite seeds the store before any
// server starts and holds the tokens and port that its calls use. In the long test each step feeds
// the next: entries are created, activated with the returned ids, routed, published and read again
// after a restart, so the order of the steps matters. Two shorter tests cover processor templates
// and writes without a git tree.
const std::string kSecret = std::string(48, 'c');
const std::string kLive = "edge-live";
const std::string kTwo = "edge-two";
const std::string kGone = "edge-gone";
// The API shows these eight bullets in place of a stored secret. An update that sends them back
// must leave the stored value alone, which the destination part of the long test checks.
const std::string kMask = "••••••••";

// True when the repository's index holds rel (the file is staged).
bool Staged(const fs::path& repo_path, const std::string& rel) {
  // libgit2 counts its init and shutdown calls, so each init needs one shutdown, after the
  // repository and index handles have been freed.
  git_libgit2_init();
  git_repository* repo = nullptr;
  bool found = false;
  // A repository that cannot be opened or has no readable index gives false, so the caller's
  // expectation fails instead of the helper crashing.
  if (git_repository_open(&repo, repo_path.c_str()) == 0) {
    git_index* index = nullptr;
    if (git_repository_index(&index, repo) == 0) {
      // Stage 0 is the ordinary entry, so a path present only as a merge conflict does not count.
      // The entry belongs to the index: it is only compared with null, before the index is freed.
      found = git_index_get_bypath(index, rel.c_str(), 0) != nullptr;
      git_index_free(index);
    }
    git_repository_free(repo);
  }
  git_libgit2_shutdown();
  return found;
}

// With exceptions off, text that is not JSON gives a discarded value instead of a parse error.
// is_object() is false for it, which ErrorOf relies on; indexing it by key still throws.
json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }
std::string ErrorOf(const HttpAnswer& a) {
  json j = Body(a);
  // Looking up a missing "error" in this local copy adds a null, which is not a string, so the raw
  // body is returned and a failed comparison prints the whole answer.
  return j.is_object() && j["error"].is_string() ? j["error"].get<std::string>() : a.body;
}

// A server directory with an administrator, a viewer, three collectors (two live, one
// deregistered) and two legacy forwarding destinations, written before the first start.
class CatalogSite {
 public:
  CatalogSite() : port_(FreePort()) {
    // The server gets the same kSecret that signs the tokens below, so it can verify them and the
    // tests need no login.
    PrepareAgentServer(dir_.path(), {.port = port_, .secret = kSecret});
    fs::create_directories(dir_.path() / "data");
    WithStore(dir_.path(), [&](store::DataStore& ds, const Context& ctx) {
      auto user = [&](const std::string& email, const std::string& role) {
        models::User u;
        u.email = email;
        u.name = email.substr(0, email.find('@'));
        u.role = role;
        u.isActive = true;
        ds.Users().Create(ctx, u);
        // The token runs out 3600 seconds after seeding. The administrator's token also serves the
        // second server of the long test, so both runs have to fit in that hour.
        return auth::jwt::SignHMAC("HS256",
                                   {{"id", u.id.Hex()},
                                    {"email", email},
                                    {"name", u.name},
                                    {"role", role},
                                    {"exp", Time::Now().Unix() + 3600}},
                                   kSecret);
      };
      admin_ = user("ada@example.com", "admin");
      viewer_ = user("vic@example.com", "viewer");
      // Only kGone is deregistered. The coverage summary therefore counts two collectors, and
      // activating a source on kGone must look the same as on an unknown collector.
      for (const auto& [id, deregistered] : std::vector<std::pair<std::string, bool>>{
               {kLive, false}, {kTwo, false}, {kGone, true}}) {
        models::Collector c;
        c.collectorId = id;
        c.name = id;
        c.hostname = id + ".example.com";
        c.status = "offline";
        c.managementMode = "agent";
        c.collectorType = "otelcol";
        c.deregistered = deregistered;
        ds.Collectors().Create(ctx, c);
      }
      // The two records are marked as legacy in different ways: this one by its name alone, the
      // next by its forwarding target under a plain name. Both have to be recognised by the
      // server.
      models::Destination forward;
      forward.name = "Forward to old relay";
      forward.exporterType = "otlp";
      ds.Destinations().Create(ctx, forward);
      models::Destination relay;
      relay.name = "relay";
      relay.exporterType = "otlp";
      relay.forwardingTarget = "relay-1";
      ds.Destinations().Create(ctx, relay);
    });
  }

  // An empty token stands for the administrator, so tests name a token only when they act as the
  // viewer. The Content-Type header goes out only with a body.
  HttpAnswer Call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& token = "") {
    std::vector<std::string> headers = {"Authorization: Bearer " +
                                        (token.empty() ? admin_ : token)};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return Fetch(method, "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path, headers,
                 body);
  }
  // The body is always dumped, so a null value would be sent as the text "null". Requests without
  // a body have to use Call.
  HttpAnswer Send(const std::string& method, const std::string& path, const json& body,
                  const std::string& token = "") {
    return Call(method, path, body.dump(), token);
  }
  // The first listed entry named name.
  json Named(const std::string& path, const std::string& name) {
    // The parsed answer is kept in a variable because, before C++23, a range-for over
    // Body(...)["data"] would walk a reference into a temporary that is already destroyed.
    const json listed = Body(Call("GET", path));
    for (const auto& e : listed["data"]) {
      if (e["name"] == name) return e;
    }
    // A missing entry marks the test as failed but does not stop it: the caller goes on with an
    // empty object.
    ADD_FAILURE() << name << " not listed at " << path;
    return json::object();
  }
  // A non-template copy of a seeded template, created through the API.
  std::string CreateFrom(const std::string& plural, const std::string& template_name,
                         const std::string& name) {
    json e = Named("/" + plural + "?isTemplate=true", template_name);
    // The template's own _id has to go, since creating an entry under an _id already in use is
    // answered with 409. Erasing a key that is absent does nothing.
    for (const char* key : {"_id", "$schema", "createdAt", "updatedAt", "createdBy"}) e.erase(key);
    e["name"] = name;
    // The copy must not stay a template: the server refuses to activate one, as the refusal cases
    // of the long test show.
    e["isTemplate"] = false;
    HttpAnswer a = Send("POST", "/" + plural, e);
    EXPECT_EQ(a.status, 201) << a.body;
    // A status other than 201 is only recorded above. If the answer then has no _id, the
    // conversion to a string throws and ends the test here.
    return Body(a)["data"]["_id"];
  }

  fs::path working() const { return dir_.path() / "repo/working"; }
  const fs::path& path() const { return dir_.path(); }

  std::string admin_, viewer_;

 private:
  // Tests declare the site before the ServerProcess, so the process object is destroyed first,
  // while dir_ still exists.
  TempDir dir_;
  int port_;
};

// Expects SIGTERM to end in exit code 0, so the shutdown is tested too. It also has to come before
// WithStore opens the store from the test process.
void Stop(ServerProcess& server) {
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Output();
}

// The ids are declared outside the first server's block because the checks after the restart still
// need source_id. The inner blocks bound the life of each server, leaving a gap in which the store
// and files are examined.
TEST(CatalogE2E, CatalogsActivationsPublishAndDocument) {
  CatalogSite site;
  const fs::path openapi = site.path() / "openapi.json";
  std::string source_id, syslog_id, dest_id, source_aid, dest_aid;
  std::vector<std::string> bulk_ids;
  {
    // The variable makes the server write its OpenAPI document to this path; the test reads it
    // after the server has stopped.
    ServerProcess server(site.path(), {}, {{"DOVRETAN_OPENAPI_DUMP", openapi.string()}});
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();

    // The seeded catalogs: templates only; legacy forwarding entries never listed. The MongoDB
    // store's start-up clean-up deletes only the forwarding entries named "Forward to ..." and
    // strips the forwarding key of the others, so there "relay" is listed as an entry of the
    // operator's own (without its target).
    const size_t kept = E2EOnMongo() ? 1 : 0;
    // The counts fit together. With kept at 1 the destinations are 9 templates plus relay, so 10
    // unfiltered and 1 non-template, and the otlp filter finds 1 + 1 = 2 because relay has that
    // exporter type. With kept at 0 the same rows give 9, 0 and 1.
    struct ListCase {
      std::string path;
      size_t count;
    } lists[] = {{"/sources", 11},
                 {"/sources?isTemplate=true", 11},
                 {"/sources?isTemplate=false", 0},
                 {"/sources?receiverType=otlp", 2},
                 {"/destinations", 9 + kept},
                 {"/destinations?isTemplate=true", 9},
                 {"/destinations?isTemplate=false", kept},
                 {"/destinations?exporterType=otlp", 1 + kept}};
    for (const ListCase& c : lists) {
      HttpAnswer a = site.Call("GET", c.path, "", site.viewer_);
      ASSERT_EQ(a.status, 200) << c.path << " " << a.body;
      EXPECT_EQ(Body(a)["count"], c.count) << c.path;
      EXPECT_TRUE(Body(a)["data"].is_array()) << c.path;
      // The raw text is searched, so a legacy name or target showing up in any field fails, not
      // just in the entry's name.
      EXPECT_EQ(a.body.find("Forward to"), std::string::npos) << c.path;
      EXPECT_EQ(a.body.find("relay-1"), std::string::npos) << c.path;
    }

    // Catalog writes: create from a template, refusals, a merge update, a delete.
    source_id = site.CreateFrom("sources", "TCP Log", "Edge TCP logs");
    // This source is never activated. It is there so that coverage has an uncovered source to
    // count.
    syslog_id = site.CreateFrom("sources", "Syslog TCP", "Edge syslog");
    dest_id = site.CreateFrom("destinations", "OTLP HTTP", "Central OTLP");
    EXPECT_EQ(site.Call("POST", "/sources", R"({"name":"x"})", site.viewer_).status, 403);
    EXPECT_EQ(
        site.Call("PATCH", "/destinations/" + dest_id, R"({"name":"x"})", site.viewer_).status,
        403);
    // signalTypes has to be a list of strings: a bare string is refused here, and a list holding a
    // number in the next call.
    HttpAnswer bad_signals = site.Call("POST", "/sources", R"({"signalTypes":"logs"})");
    EXPECT_EQ(bad_signals.status, 400) << bad_signals.body;
    HttpAnswer bad_dest = site.Call("POST", "/destinations", R"({"signalTypes":[1]})");
    EXPECT_EQ(bad_dest.status, 400) << bad_dest.body;
    // rfind with position 0 tests for a prefix. The detail after the prefix is left open.
    EXPECT_EQ(ErrorOf(bad_dest).rfind("invalid destination body: ", 0), 0u);
    HttpAnswer taken = site.Send("POST", "/sources", json{{"_id", source_id}, {"name", "dup"}});
    EXPECT_EQ(taken.status, 409) << taken.body;
    // The update merges into nested objects: defaultConfig keeps the template's listen_address
    // while max_log_size is set beside it, and the null clears configSchema. The activation below
    // starts from this merged result.
    HttpAnswer merged =
        site.Send("PATCH", "/sources/" + source_id,
                  json{{"defaultConfig", {{"max_log_size", "2MiB"}}}, {"configSchema", nullptr}});
    ASSERT_EQ(merged.status, 200) << merged.body;
    EXPECT_EQ(Body(merged)["data"]["defaultConfig"],
              json({{"listen_address", "0.0.0.0:5140"}, {"max_log_size", "2MiB"}}));
    EXPECT_TRUE(Body(merged)["data"]["configSchema"].is_null());
    const std::string scratch = site.CreateFrom("destinations", "Loki", "Scratch");
    // The first delete finds the entry and the second does not. Only the first may leave an audit
    // record, which the count of destination_deleted checks later.
    EXPECT_EQ(site.Call("DELETE", "/destinations/" + scratch).status, 200);
    EXPECT_EQ(site.Call("DELETE", "/destinations/" + scratch).status, 404);
    const json seeded_template = site.Named("/sources?isTemplate=true", "OTLP gRPC");

    // A source activation on a live collector: the entry's defaults overlaid, staged in git.
    HttpAnswer act = site.Send(
        "POST", "/collectors/" + kLive + "/sources",
        json{{"sourceId", source_id}, {"configOverrides", {{"listen_address", "0.0.0.0:15140"}}}});
    ASSERT_EQ(act.status, 201) << act.body;
    source_aid = Body(act)["data"]["_id"];
    const std::string rel = "collectors/" + kLive + "/sources/" + source_aid + ".yaml";
    // Parsing can fail, so the assertion has to come before the value is dereferenced. The
    // activation id is both the file's name and a field inside it.
    auto file = gitops::ParseYAML(ReadText(site.working() / rel));
    ASSERT_TRUE(file.has_value()) << rel;
    EXPECT_EQ(file->GetString("sourceActivationId"), source_aid);
    EXPECT_EQ(file->GetString("sourceReceiverType"), "tcplog");
    EXPECT_EQ(gitops::ToPlainJSON(*file->Find("configOverrides")),
              json({{"listen_address", "0.0.0.0:15140"}, {"max_log_size", "2MiB"}}));
    EXPECT_TRUE(Staged(site.working(), rel)) << rel;

    // Lists every path under collectors before the refused calls. The same walk afterwards has to
    // give the same set.
    const std::set<fs::path> before = [&] {
      std::set<fs::path> s;
      for (const auto& e : fs::recursive_directory_iterator(site.working() / "collectors")) {
        s.insert(e.path());
      }
      return s;
    }();
    // An empty error means that only the status is checked, and a null body that none is sent. In
    // the paths, %2e%2e decodes to ".." and %5c to a backslash, neither of which may become part
    // of a file path.
    struct Refusal {
      std::string method, path;
      json body;
      int status;
      std::string error;
    } refusals[] = {
        {"POST",
         "/collectors/" + kLive + "/sources",
         {{"sourceId", seeded_template["_id"]}},
         400,
         "Cannot activate a template source directly. Create a source from the template first."},
        {"POST",
         "/collectors/" + kGone + "/sources",
         {{"sourceId", source_id}},
         404,
         "Collector not found"},
        {"POST",
         "/collectors/never-seen/sources",
         {{"sourceId", source_id}},
         404,
         "Collector not found"},
        {"POST", "/collectors/%2e%2e/sources", {{"sourceId", source_id}}, 400, ""},
        {"POST", "/collectors/a%5cb/destinations", {{"destinationId", dest_id}}, 400, ""},
        {"PATCH", "/collectors/" + kLive + "/sources/%2e%2e", {{"status", "x"}}, 400, ""},
        {"DELETE", "/collectors/%2e%2e/sources/" + source_aid, nullptr, 400, ""},
        {"POST",
         "/collectors/" + kLive + "/destinations",
         {{"destinationId", dest_id}, {"tags", {{"role", "edge"}}}},
         400,
         "tag key \"role\" is reserved for system use"},
    };
    for (const Refusal& r : refusals) {
      HttpAnswer a = site.Call(r.method, r.path, r.body.is_null() ? "" : r.body.dump());
      EXPECT_EQ(a.status, r.status) << r.method << " " << r.path << " " << a.body;
      if (!r.error.empty()) EXPECT_EQ(ErrorOf(a), r.error) << r.path;
    }
    std::set<fs::path> after;
    for (const auto& e : fs::recursive_directory_iterator(site.working() / "collectors")) {
      after.insert(e.path());
    }
    // Equal sets mean that no refused call added or removed a file or even an empty directory, for
    // instance one for never-seen. File contents are not compared.
    EXPECT_EQ(after, before);

    // A destination activation: its secret is shown masked and kept when sent back; the id keys
    // cannot change.
    HttpAnswer dact =
        site.Send("POST", "/collectors/" + kLive + "/destinations",
                  json{{"destinationId", dest_id},
                       {"tags", {{"team", "edge"}}},
                       {"configOverrides",
                        {{"endpoint", "https://central.example.com:4318"},
                         {"basic_auth", {{"username", "edge"}, {"password", "hunter2"}}}}}});
    ASSERT_EQ(dact.status, 201) << dact.body;
    // Kept for the route further down, which names the activation, not the catalog entry, as its
    // destination.
    dest_aid = Body(dact)["data"]["_id"];
    const std::string dbase = "/collectors/" + kLive + "/destinations";
    HttpAnswer dlist = site.Call("GET", dbase, "", site.viewer_);
    ASSERT_EQ(dlist.status, 200) << dlist.body;
    EXPECT_EQ(dlist.body.find("hunter2"), std::string::npos) << dlist.body;
    // Takes the masked settings as a client would receive them, changes one field and sends the
    // whole object back. The password in the request is therefore the mask itself.
    json overrides = Body(dlist)["data"][0]["configOverrides"];
    EXPECT_EQ(overrides["basic_auth"]["password"], kMask);
    EXPECT_EQ(Body(dlist)["data"][0]["destination"]["_id"], dest_id);
    overrides["basic_auth"]["username"] = "edge-2";
    HttpAnswer dupd = site.Send("PATCH", dbase + "/" + dest_aid,
                                json{{"configOverrides", overrides},
                                     {"destinationActivationId", std::string(24, 'f')},
                                     {"_id", std::string(24, 'f')}});
    // The two id keys in the request are ignored, not refused: the answer is 200, the file keeps
    // its id and no file appears under the ids that were sent.
    ASSERT_EQ(dupd.status, 200) << dupd.body;
    const std::string drel = "collectors/" + kLive + "/destinations/" + dest_aid + ".yaml";
    auto dfile = gitops::ParseYAML(ReadText(site.working() / drel));
    ASSERT_TRUE(dfile.has_value());
    EXPECT_EQ(dfile->GetString("destinationActivationId"), dest_aid);
    const gitops::Value* basic = dfile->Find("configOverrides")->Find("basic_auth");
    // The mask applies to answers only. The file still holds the real password, so the mask was
    // read as "unchanged" and not stored, while the username beside it did change.
    EXPECT_EQ(basic->GetString("password"), "hunter2");
    EXPECT_EQ(basic->GetString("username"), "edge-2");
    EXPECT_FALSE(fs::exists(site.working() / "collectors" / kLive / "destinations" /
                            (std::string(24, 'f') + ".yaml")));

    // Bulk activation over [live, live, unknown].
    HttpAnswer bulk = site.Send("POST", "/sources/" + source_id + "/activate-bulk",
                                json{{"collectorIds", {kLive, kTwo, "nobody"}}});
    // The call is answered with 201 although one of the three collectors fails; success or failure
    // is reported per collector, in the order of the request.
    ASSERT_EQ(bulk.status, 201) << bulk.body;
    const json results = Body(bulk)["data"]["results"];
    ASSERT_EQ(results.size(), 3u) << bulk.body;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(results[i]["success"], true) << bulk.body;
      bulk_ids.push_back(results[i]["activationId"]);
      EXPECT_TRUE(fs::exists(site.working() / "collectors" / results[i]["collectorId"] / "sources" /
                             (bulk_ids.back() + ".yaml")));
    }
    // kLive already had an activation of this source, and the bulk call adds another instead of
    // reusing it. It now has two files and kTwo has one.
    EXPECT_NE(bulk_ids[0], bulk_ids[1]);
    EXPECT_EQ(results[2]["error"], "collector does not exist or is deregistered");
    EXPECT_FALSE(fs::exists(site.working() / "collectors/nobody"));

    // Coverage: two non-template sources, two live collectors, tcplog on both.
    ASSERT_EQ(site.Call("PATCH", "/collectors/" + kLive + "/sources/" + source_aid,
                        R"({"status":"applied"})")
                  .status,
              200);
    HttpAnswer cov = site.Call("GET", "/sources/coverage", "", site.viewer_);
    ASSERT_EQ(cov.status, 200) << cov.body;
    // The numbers count two different things. There are three activation files, one applied and
    // two pending, but totalActivations counts pairs of collector and source: kLive's two files
    // make one pair, kTwo's file the other. Of 2 x 2 = 4 possible pairs 2 are covered, hence 50
    // percent.
    EXPECT_EQ(Body(cov)["data"]["summary"], json({{"totalSources", 2},
                                                  {"totalCollectors", 2},
                                                  {"totalActivations", 2},
                                                  {"applied", 1},
                                                  {"pending", 2},
                                                  {"failed", 0},
                                                  {"coveragePercent", 50}}));
    // The map is keyed by collector id, a colon and source id, and a pair without an activation
    // has no key at all.
    EXPECT_TRUE(Body(cov)["data"]["activations"].contains(kTwo + ":" + source_id)) << cov.body;
    EXPECT_FALSE(Body(cov)["data"]["activations"].contains(kLive + ":" + syslog_id));

    // A route to the destination activation, then a publish of the working tree.
    HttpAnswer route = site.Send("POST", "/routes",
                                 json{{"name", "to central"},
                                      {"scope", {{"kind", "collector"}, {"id", kLive}}},
                                      {"destinationIds", {dest_aid}}});
    ASSERT_TRUE(route.status == 200 || route.status == 201) << route.body;
    HttpAnswer publish = site.Call("POST", "/config-as-code/publish");
    ASSERT_EQ(publish.status, 200) << publish.body;
    // The answer alone does not show that the publish has finished. Waiting for the log line makes
    // sure the generated configuration is there before the server is stopped.
    ASSERT_TRUE(server.WaitForCount("\"msg\":\"Publish complete\"", 1)) << server.Output();
    Stop(server);
  }

  // The publish generated the collector's configuration with the activated receiver and
  // exporter, and the project's validator accepts it.
  WithStore(site.path(), [&](store::DataStore& ds, const Context& ctx) {
    auto rows = ds.CollectorConfigs().FindByCollector(ctx, kLive, 0);
    // A fatal assertion inside the lambda leaves only the lambda, so the OpenAPI checks still run.
    // It also keeps front() from being called on an empty list.
    ASSERT_FALSE(rows.empty());
    const std::string& config = rows.front().config;
    EXPECT_NE(config.find("tcplog"), std::string::npos) << config;
    // 15140 is the activation's override; finding it shows that the configuration was built from
    // the activation file and not from the catalog entry's 5140.
    EXPECT_NE(config.find("0.0.0.0:15140"), std::string::npos) << config;
    EXPECT_NE(config.find("otlphttp"), std::string::npos) << config;
    EXPECT_NE(config.find("https://central.example.com:4318"), std::string::npos) << config;
    // The validator returns a list of problems, so an empty list means the configuration is
    // accepted, and a failure prints what is wrong.
    EXPECT_EQ(configgen::ValidateOtelConfig(config), std::vector<std::string>{}) << config;
    // Audit records of the catalog writes, none of the activations.
    for (const auto& [action, count] :
         std::vector<std::pair<std::string, int64_t>>{{"source_created", 2},
                                                      {"source_updated", 1},
                                                      {"destination_created", 2},
                                                      {"destination_deleted", 1}}) {
      // The totals are exact, so the refused calls must have left nothing: two sources and two
      // destinations (one of them Scratch) were created, one source was updated and one
      // destination deleted.
      auto listed = ds.AuditLogs().List(ctx, {.action = action});
      EXPECT_EQ(listed.total, count) << action;
      if (!listed.entries.empty()) EXPECT_EQ(listed.entries[0].actorEmail, "ada@example.com");
    }
  });

  // The OpenAPI document lists the new operations and still validates.
  const json doc = json::parse(ReadText(openapi), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  std::set<std::string> ids;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      // A path item may hold members that are not operations, such as a shared parameter list, so
      // only objects with an operationId are collected.
      if (op.is_object() && op.contains("operationId")) ids.insert(op["operationId"]);
    }
  }
  for (const char* id :
       {"list-sources", "get-sources-coverage", "bulk-activate-destination",
        "list-destination-collectors", "activate-source", "update-destination-activation",
        "retry-source-activation", "clone-processor-template", "delete-processor-template"}) {
    EXPECT_TRUE(ids.count(id)) << id;
  }
  EXPECT_TRUE(doc["paths"].contains("/collectors/{collectorId}/sources/{activationId}"));
  // Needs node on the path. The script's printed verdict is looked at before its exit status, so a
  // failure shows the reported problems.
  auto [status, out] = Shell("node " + PeersDir() + "/validate_openapi.mjs " + openapi.string());
  const json verdict = json::parse(out, nullptr, false);
  ASSERT_TRUE(verdict.is_object()) << out;
  EXPECT_EQ(verdict["valid"], true) << out;
  EXPECT_EQ(status, 0);

  // A restart removes the deregistered collector's directory once; the catalog reads after it
  // leave a directory that appears again alone.
  const fs::path orphan = site.working() / "collectors" / kGone / "sources";
  // Written while no server is running, so that the next start finds a directory belonging to a
  // deregistered collector.
  WriteFile(orphan / (std::string(24, 'a') + ".yaml"), "sourceReceiverType: tcplog\n");
  {
    ServerProcess server(site.path());
    ASSERT_TRUE(server.WaitForOutput("startup orphan-YAML reconcile removed dirs"))
        << server.Output();
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
    // Puts the same file back once the start-up clean-up has run. The two reads that follow must
    // neither count it nor delete it.
    WriteFile(orphan / (std::string(24, 'a') + ".yaml"), "sourceReceiverType: tcplog\n");
    HttpAnswer cov = site.Call("GET", "/sources/coverage");
    ASSERT_EQ(cov.status, 200) << cov.body;
    // Still the two pairs from before the restart, although the file put back is also a tcplog
    // activation.
    EXPECT_EQ(Body(cov)["data"]["summary"]["totalActivations"], 2);
    HttpAnswer who = site.Call("GET", "/sources/" + source_id + "/collectors");
    ASSERT_EQ(who.status, 200) << who.body;
    EXPECT_EQ(Body(who)["count"], 3);  // edge-live twice, edge-two once
    const json who_items = Body(who)["data"];
    for (const auto& item : who_items) EXPECT_NE(item["collectorId"], kGone);
    Stop(server);
    // The log is searched after the stop, so output written during the reads and the shutdown is
    // covered as well.
    EXPECT_EQ(server.Output().find("self-heal"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(orphan / (std::string(24, 'a') + ".yaml")));
}

TEST(CatalogE2E, ProcessorTemplates) {
  CatalogSite site;
  ServerProcess server(site.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  HttpAnswer list = site.Call("GET", "/processor-templates", "", site.viewer_);
  ASSERT_EQ(list.status, 200) << list.body;
  const json templates = Body(list)["data"];
  ASSERT_EQ(Body(list)["count"], 28);
  // Compares each entry with the one before it, starting at 1 so that i - 1 stays in range. The
  // pair orders by category first and by name within a category; equal keys are allowed.
  for (size_t i = 1; i < templates.size(); ++i) {
    const auto key = [](const json& t) {
      return std::make_pair(t["category"].get<std::string>(), t["name"].get<std::string>());
    };
    EXPECT_LE(key(templates[i - 1]), key(templates[i])) << i;
  }
  const json builtin = templates[0];
  const std::string id = builtin["_id"], slug = builtin["slug"];
  // Looks the template up by slug and checks the id, then the other way round, so a lookup that
  // merely echoed its argument would not pass.
  EXPECT_EQ(Body(site.Call("GET", "/processor-templates/" + slug))["data"]["_id"], id);
  EXPECT_EQ(Body(site.Call("GET", "/processor-templates/" + id))["data"]["slug"], slug);
  std::vector<std::string> clones;
  for (int i = 0; i < 2; ++i) {
    HttpAnswer c = site.Call("POST", "/processor-templates/" + id + "/clone", "{}");
    ASSERT_EQ(c.status, 201) << c.body;
    clones.push_back(Body(c)["data"]["slug"]);
  }
  // The first clone adds "-custom" to the slug. When that is taken, a number follows, starting at
  // 2.
  EXPECT_EQ(clones, (std::vector<std::string>{slug + "-custom", slug + "-custom-2"}));
  EXPECT_EQ(site.Call("POST", "/processor-templates/" + id + "/clone", "{}", site.viewer_).status,
            403);
  HttpAnswer del = site.Call("DELETE", "/processor-templates/" + id);
  // A built-in template exists but may not go, hence 409; the unknown id below gives 404.
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(ErrorOf(del), "built-in templates cannot be deleted");
  EXPECT_EQ(site.Call("DELETE", "/processor-templates/" + std::string(24, 'a')).status, 404);
  HttpAnswer dup = site.Send("POST", "/processor-templates", json{{"slug", slug}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(ErrorOf(dup), "Template with this slug already exists");
  Stop(server);
}

TEST(CatalogE2E, WritesWaitForGit) {
  CatalogSite site;
  // With automatic set-up switched off there is no git working tree, so the server starts but has
  // to hold back writes.
  ServerProcess server(site.path(), {}, {{"DOVRETAN_GIT_AUTOINIT", "false"}});
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  // A well-formed id that matches no record. Getting 503 for it, and for the empty body, shows
  // that the guard answers before any lookup or check of the body.
  const std::string some = std::string(24, 'a');
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/sources"},
           {"PATCH", "/destinations/" + some},
           {"DELETE", "/sources/" + some},
           {"POST", "/sources/" + some + "/activate-bulk"},
           {"POST", "/collectors/" + kLive + "/sources"},
           {"PATCH", "/collectors/" + kLive + "/destinations/" + some},
           {"POST", "/processor-templates"},
           {"POST", "/processor-templates/" + some + "/clone"}}) {
    HttpAnswer a = site.Call(method, path, "{}");
    EXPECT_EQ(a.status, 503) << method << " " << path << " " << a.body;
    EXPECT_EQ(Body(a)["code"], "GITOPS_NOT_READY") << method << " " << path;
  }
  // Reads do not need the working tree and must go on working while writes are refused.
  EXPECT_EQ(site.Call("GET", "/sources").status, 200);
  EXPECT_EQ(site.Call("GET", "/processor-templates").status, 200);
  Stop(server);
}

}  // namespace
}  // namespace dovretan::e2e
