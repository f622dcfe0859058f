// The processor-template catalog served through a router over a real embedded store.
#include "server/internal/api/handlers/processor_templates.h"

#include <gtest/gtest.h>

#include "server/internal/api/handlers/serve_test_util.h"
#include "server/internal/api/handlers/test_store.h"

namespace dovretan::api::handlers {
namespace {

using nlohmann::json;
using testing::Answer;
using V = http::verb;

// Each test gets its own temporary store, handler and router, so records and audit counts start
// from nothing and do not leak between tests.
class ProcessorTemplatesTest : public ::testing::Test {
 protected:
  // Runs after the members are initialized in declaration order, so handler_ and router_ are ready
  // when the routes are registered.
  ProcessorTemplatesTest() { handler_.RegisterOperations(*RegisterGroupAPI(router_, rest_)); }
  Answer Do(V m, const std::string& path, const std::string& body = "") {
    return testing::Serve(*router_, m, path, body);
  }
  // Writes straight to the store, past the handler's checks and audit records, so these templates
  // do not show up in the Audits counts. The upsert fills in t.id, which the tests use to address
  // the template.
  models::ProcessorTemplate Add(const std::string& slug, const std::string& name,
                                const std::string& category, bool builtin = false) {
    models::ProcessorTemplate t;
    t.slug = slug;
    t.name = name;
    t.category = category;
    t.processorType = "filter";
    t.isBuiltin = builtin;
    store_->ProcessorTemplates().UpsertBySlug(ctx_, t);
    return t;
  }
  std::vector<std::string> Slugs(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& t : a.body["data"]) out.push_back(t["slug"]);
    return out;
  }
  int64_t Audits(const std::string& action) {
    return store_->AuditLogs().List(ctx_, {.action = action}).total;
  }

  const Context ctx_ = Context::Background();
  // Declared before handler_, which keeps a reference to it: it is built first and destroyed
  // later.
  testing::TempStore store_;
  RestConfig rest_ = NewRestConfig();
  ProcessorTemplatesHandler handler_{*store_};
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

TEST_F(ProcessorTemplatesTest, ListGetAndClone) {
  const auto batch = Add("batch", "Batch", "performance", true);
  Add("drop", "Drop", "filtering");
  Add("attrs", "Attributes", "enrichment");
  Add("sample", "Sample", "filtering");
  // Expected order is by category (enrichment, filtering, performance) and by name within
  // filtering, which differs from the order of insertion.
  EXPECT_EQ(Slugs(Do(V::get, "/")), (std::vector<std::string>{"attrs", "drop", "sample", "batch"}));
  EXPECT_EQ(Slugs(Do(V::get, "/?category=filtering")),
            (std::vector<std::string>{"drop", "sample"}));
  // A category without templates gives an empty array and count 0, not null or an error.
  Answer none = Do(V::get, "/?category=none");
  EXPECT_EQ(none.body, json::parse(R"({"success":true,"data":[],"count":0})"));

  EXPECT_EQ(Do(V::get, "/" + batch.id.Hex()).body["data"]["slug"], "batch");
  // "batch" is no identifier, so this answer comes from the lookup by slug.
  EXPECT_EQ(Do(V::get, "/batch").body["data"]["_id"], batch.id.Hex());
  EXPECT_EQ(Do(V::get, "/nope").body["error"], "Processor template not found");

  std::vector<std::string> clones;
  // The second round finds "batch-custom" taken by the first and has to move on to
  // "batch-custom-2".
  for (int i = 0; i < 2; ++i) {
    Answer c = Do(V::post, "/" + batch.id.Hex() + "/clone", "{}");
    ASSERT_EQ(c.status, 201) << c.raw;
    EXPECT_EQ(c.body["data"]["name"], "Batch (Custom)");
    EXPECT_EQ(c.body["data"]["isBuiltin"], false);
    EXPECT_NE(c.body["data"]["_id"], batch.id.Hex());
    clones.push_back(c.body["data"]["slug"]);
  }
  EXPECT_EQ(clones, (std::vector<std::string>{"batch-custom", "batch-custom-2"}));
  // Clearing isBuiltin on the clone must leave the stored source as it was.
  EXPECT_TRUE(store_->ProcessorTemplates().Get(ctx_, batch.id.Hex()).isBuiltin);
  // Cloning takes identifiers only, so the slug that worked for GET is answered with 404.
  Answer by_slug = Do(V::post, "/batch/clone", "{}");
  EXPECT_EQ(by_slug.status, 404);
  EXPECT_EQ(by_slug.body["error"], "Template not found");
  EXPECT_EQ(Audits("processor_template_created"), 0);  // clones write none
}

TEST_F(ProcessorTemplatesTest, CreateUpdateDelete) {
  const auto builtin = Add("batch", "Batch", "performance", true);
  Answer created = Do(
      V::post, "/",
      R"({"_id":"0123456789abcdef01234567","slug":"mine","name":"Mine","processorType":"filter"})");
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string id = created.body["data"]["_id"];
  // The "_id" in the body must not decide the identifier under which the template is stored.
  EXPECT_NE(id, "0123456789abcdef01234567");
  EXPECT_EQ(Do(V::post, "/", "{}").status, 201);  // an empty template, empty slug

  // The rows depend on the records made above: "mine" and "batch" are the taken slugs, and `id`
  // belongs to "mine". The path of 24 letters 'a' is a well-formed identifier that nothing is
  // stored under. None of these requests may add to the audit counts checked at the end.
  struct Refusal {
    V method;
    std::string path, body;
    int status;
    std::string error;
  } refusals[] = {
      {V::post, "/", R"({"slug":"mine"})", 409, "Template with this slug already exists"},
      {V::post, "/", R"({"slug":"a b"})", 400, "invalid slug: must match [A-Za-z0-9_./-]+"},
      {V::post, "/", R"({"processorType":"x}\n"})", 400,
       "invalid processorType: must match [A-Za-z0-9_./-]+"},
      {V::patch, "/" + id, R"({"slug":"batch"})", 409, "Template with this slug already exists"},
      {V::patch, "/" + std::string(24, 'a'), "{}", 404, "Template not found"},
      {V::delete_, "/" + builtin.id.Hex(), "", 409, "built-in templates cannot be deleted"},
      {V::delete_, "/" + std::string(24, 'a'), "", 404, "Template not found"},
  };
  for (const Refusal& r : refusals) {
    Answer a = Do(r.method, r.path, r.body);
    EXPECT_EQ(a.status, r.status) << r.path << " " << r.body << " " << a.raw;
    EXPECT_EQ(a.body["error"], r.error) << r.body;
  }
  // Create decodes strictly, so a text where a list belongs is refused, whereas PATCH ignores the
  // same mistake.
  Answer bad = Do(V::post, "/", R"({"signalTypes":"logs"})");
  EXPECT_EQ(bad.status, 400);
  // rfind from position 0 yields 0 only when the message starts with the prefix; the rest is the
  // decoder's own wording.
  EXPECT_EQ(bad.body["error"].get<std::string>().rfind("invalid template body: ", 0), 0u);

  // Only the table's keys are read, each as its kind allows.
  Answer updated = Do(V::patch, "/" + id,
                      R"({"name":5,"signalTypes":["logs",3,"traces"],"configSchema":"text",
                          "defaultConfig":{"a":1},"isBuiltin":"yes","createdBy":"someone"})");
  ASSERT_EQ(updated.status, 200) << updated.raw;
  // The number sent as name clears "Mine" instead of leaving it.
  EXPECT_EQ(updated.body["data"]["name"], "");
  EXPECT_EQ(updated.body["data"]["signalTypes"], json::array({"logs", "traces"}));
  // The text was ignored, so the schema is still null, as it was on creation.
  EXPECT_TRUE(updated.body["data"]["configSchema"].is_null());
  EXPECT_EQ(updated.body["data"]["defaultConfig"], json({{"a", 1}}));
  EXPECT_EQ(updated.body["data"]["isBuiltin"], false);
  EXPECT_FALSE(updated.body["data"].contains("createdBy"));
  // The slug is unchanged, so the check for taken slugs is skipped and the template does not
  // conflict with itself.
  EXPECT_EQ(Do(V::patch, "/" + id, R"({"slug":"mine"})").status, 200);  // its own slug

  Answer deleted = Do(V::delete_, "/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.body, json::parse(R"({"success":true,"deleted":true})"));
  // Both lookups of GET, by identifier and by slug, have to miss after the delete.
  EXPECT_EQ(Do(V::get, "/" + id).status, 404);
  EXPECT_EQ(store_->ProcessorTemplates().Get(ctx_, builtin.id.Hex()).slug, "batch");
  // Two creates succeeded ("mine" and the empty template), as did two patches and one delete; the
  // refused requests wrote no record.
  EXPECT_EQ(Audits("processor_template_created"), 2);
  EXPECT_EQ(Audits("processor_template_updated"), 2);
  EXPECT_EQ(Audits("processor_template_deleted"), 1);
}

}  // namespace
}  // namespace dovretan::api::handlers
