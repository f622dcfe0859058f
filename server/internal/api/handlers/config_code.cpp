/*
 * Serves the configuration repository over HTTP: status, diff, commit, history and discard act on
 * the working clone, while publish and rollback change the production clone and deliver generated
 * configuration to collectors. The request brings the production clone to the wanted commit and
 * queues a task; a background worker then generates from that tree and hands the results to the
 * push callback. Publish and rollback share one turn, taken by BeginTurn and given back by the
 * task or by whichever step fails before it. The published commit is recorded only after a run
 * over the whole fleet without failures.
 */
#include "server/internal/api/handlers/config_code.h"

#include <atomic>
#include <filesystem>

#include "common/error.h"
#include "common/strings.h"
#include "server/internal/api/handlers/audit.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/configgen/generate.h"
#include "server/internal/gitops/ids.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/logging/logging.h"

namespace dovretan {
namespace api::handlers {
namespace {

struct CommitBody {
  std::string message;
};
struct RollbackBody {
  std::string sha;
};

}  // namespace
}  // namespace api::handlers

// The handler namespaces are closed for this, since a specialization must be declared in a
// namespace that encloses its template. It also has to come before the Register calls that use the
// body type.
template <>
struct models::Schema<api::handlers::CommitBody> {
  static constexpr std::string_view kName = "CommitBody";
  static constexpr auto kFields =
      std::make_tuple(F("message", &api::handlers::CommitBody::message));
};
template <>
struct models::Schema<api::handlers::RollbackBody> {
  static constexpr std::string_view kName = "RollbackBody";
  static constexpr auto kFields = std::make_tuple(F("sha", &api::handlers::RollbackBody::sha));
};

namespace api::handlers {
namespace {

// The member `body` carries the parsed JSON, whereas the inputs further down take their values
// from the query or the path.
struct CommitInput {
  CommitBody body;
};
struct RollbackInput {
  RollbackBody body;
};
struct DiffInput {
  std::string file;
};
struct ShaInput {
  std::string sha;
};
struct CollectorInput {
  std::string collectorId;
};

}  // namespace
}  // namespace api::handlers

template <>
struct api::InputParams<api::handlers::DiffInput> {
  static constexpr auto kParams = std::make_tuple(QueryParam("file", &handlers::DiffInput::file));
};
// The name given here has to match the placeholder in the route, "/history/{sha}".
template <>
struct api::InputParams<api::handlers::ShaInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("sha", &handlers::ShaInput::sha));
};
template <>
struct api::InputParams<api::handlers::CollectorInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("collectorId", &handlers::CollectorInput::collectorId));
};

namespace api::handlers {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kTags{"Config as Code"};
constexpr std::string_view kResource = "ConfigAsCode";
// Collectors in this mode are passed over by RunTask.
constexpr std::string_view kAlloyMode = "alloy-remotecfg";
// Used when a publish finds edits in the working clone that nobody has committed.
constexpr std::string_view kPublishCommitMessage = "Publish: commit pending changes";

OrderedJson Ok(OrderedJson data) {
  OrderedJson out;
  out["success"] = true;
  out["data"] = std::move(data);
  return out;
}

// For log lines and messages only; audit entries and answers carry the full id. A shorter string
// comes back whole and an empty one stays empty.
std::string Short(const std::string& sha) { return sha.substr(0, 8); }

// A relative path would depend on the directory the server was started in, and "/" would aim git
// operations at the root of the file system.
bool IsAbsoluteClonePath(const std::string& p) {
  return !p.empty() && p.front() == '/' && p != "/";
}

// Accepts only a complete commit id, so branch names, shortened ids and text that git could read
// as an option are refused before git sees them.
bool IsFullSHA(std::string_view sha) {
  if (sha.size() != 40) return false;
  for (char c : sha) {
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // have for bytes above 0x7f.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A part of a commit author with "<", ">" and control characters dropped, trimmed.
std::string CleanAuthorPart(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // An author is written as "name <email>", so angle brackets or line breaks inside a part would
    // break that form. "Ops <x>" followed by a line break becomes "Ops x"; bytes from 0x80 up are
    // kept, so names in UTF-8 survive.
    if (c == '<' || c == '>' || u < 0x20 || u == 0x7f) continue;
    out.push_back(c);
  }
  return std::string(TrimSpace(out));
}

// The discard route's file path as a clean path relative to the repository, or nullopt when it
// is empty, absolute, holds control characters, leads outside the repository, names the
// repository itself or points into its ".git" directory.
std::optional<std::string> RepoRelativePath(std::string_view raw) {
  if (raw.empty() || raw.front() == '/') return std::nullopt;
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  // Works on the text alone, so the file need not exist and a deleted one can be restored.
  // "a/./b//c" becomes "a/b/c", and "a/../../x" becomes "../x", which is refused below.
  const fs::path normal = fs::path(std::string(raw)).lexically_normal();
  std::string text = normal.generic_string();
  while (!text.empty() && text.back() == '/') text.pop_back();
  // A path such as "a/.." shrinks to "." and would mean the whole repository.
  if (text.empty() || text == ".") return std::nullopt;
  bool first = true;
  for (const auto& part : fs::path(text)) {
    const std::string elem = part.string();
    if (elem == "..") return std::nullopt;
    if (first) {
      std::string lower = elem;
      // Compared in lower case so that ".GIT/config" is refused too; on a file system that ignores
      // case it names the same directory.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == ".git") return std::nullopt;
      first = false;
    }
  }
  return text;
}

// Self-telemetry for OpAMP collectors when the server's address is known.
configgen::SelfTelemetryOpts SelfTelemetryFor(const models::Collector& c,
                                              const std::string& self_url) {
  configgen::SelfTelemetryOpts opts;
  // The default options are returned when the collector is in another mode or when the server's
  // address or the collector's id is empty.
  if (c.managementMode != "opamp" || self_url.empty() || c.collectorId.empty()) return opts;
  opts.ServerURL = self_url;
  opts.CollectorID = c.collectorId;
  opts.Environment = c.environment;
  opts.HostMetrics = true;
  opts.ServiceTelemetry = true;
  return opts;
}

// False only when the lookup says the path does not exist.
bool Exists(const fs::path& p) {
  // A lookup that fails for another reason, such as missing permission, gives a different file
  // type and counts as existing. RunTask then tries to generate instead of skipping the collector.
  std::error_code ec;
  return fs::status(p, ec).type() != fs::file_type::not_found;
}

}  // namespace

// The part of the stored git settings that one request works with, copied once so that a change
// made meanwhile does not mix two configurations.
struct ConfigAsCodeHandler::Settings {
  std::string working;
  std::string production;
  std::string repo_url;
  std::string token;
  // Without a repository URL nothing is pulled or pushed, and production is filled from the
  // working clone on disk.
  bool Remote() const { return !repo_url.empty(); }
};

// Holds copies and no references, because the task outlives the request that created it.
struct ConfigAsCodeHandler::Task {
  bool rollback = false;
  // The commit that production was brought to; a fleet run without failures stores it as
  // publishedSha.
  std::string sha;
  std::string production;
  std::vector<models::Collector> collectors;
  std::string created_by;
  bool fleet = true;  // publishedSha advances when every collector succeeded
};

// A turn passed in through the options can be shared with other holders, otherwise the handler
// makes its own. The publish worker has its own pool because RunTask waits for jobs in
// generators_; in one shared pool it could wait for jobs queued behind itself.
ConfigAsCodeHandler::ConfigAsCodeHandler(store::DataStore& ds, gitops::GitService& git,
                                         ConfigAsCodeOptions options)
    : ds_(ds),
      git_(git),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : SystemClock::Default()),
      turn_(options_.turn ? options_.turn : std::make_shared<PublishTurn>()),
      generators_("config-gen", kGenerationThreads, kGenerationThreads),
      worker_("config-publish", 1, 1) {}

ConfigAsCodeHandler::~ConfigAsCodeHandler() { Shutdown(); }

// The order matters. The flag makes BeginTurn refuse new work, the cancel makes a running task
// count its remaining collectors as failed, and the worker stops before the generators because its
// task may still be waiting for their jobs. The lock is released before the pools are stopped.
void ConfigAsCodeHandler::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cancel_.Cancel();
  worker_.Shutdown();
  generators_.Shutdown();
}

// Waits for the turn and not for the pools, so the "complete" log line, written after the release,
// may still be to come when this returns.
void ConfigAsCodeHandler::WaitIdle() { turn_->WaitIdle(); }

// Gives nullopt when the settings cannot be read, are not marked ready or hold an unusable path.
// Callers decide what that means: the read routes answer with an empty result, the changing routes
// with 400.
std::optional<ConfigAsCodeHandler::Settings> ConfigAsCodeHandler::ReadySettings(
    const Context& ctx) {
  models::GitSettingsDoc doc;
  try {
    doc = ds_.GitSettings().Get(ctx);
  } catch (const std::exception&) {
    // A store failure is treated like a repository that has not been set up.
    return std::nullopt;
  }
  if (doc.status != "ready" || !IsAbsoluteClonePath(doc.workingClonePath) ||
      !IsAbsoluteClonePath(doc.productionClonePath)) {
    return std::nullopt;
  }
  return Settings{doc.workingClonePath, doc.productionClonePath, doc.repoUrl, doc.authToken};
}

// Once this returns, the caller holds the turn and must see that it is released exactly once, by
// calling EndTurn on an error or by handing over to StartTask.
void ConfigAsCodeHandler::BeginTurn() {
  std::lock_guard lock(mu_);
  // Checked under the lock that Shutdown uses to set the flag, so no turn begins after the flag is
  // set.
  if (stopped_) throw NewError(503, "The server is shutting down");
  // Does not wait: a second publish or rollback gets 409 at once instead of queueing behind the
  // first.
  if (!turn_->TryAcquire()) throw Error409("A publish or rollback is already running");
}

void ConfigAsCodeHandler::EndTurn() { turn_->Release(); }

// Takes over the turn from the caller in every outcome, including the one where it throws.
void ConfigAsCodeHandler::StartTask(Task task) {
  auto shared = std::make_shared<Task>(std::move(task));
  const bool queued = worker_.TrySubmit([this, shared] {
    // Stays empty when RunTask throws, which suppresses the "complete" message below.
    std::optional<size_t> jobs;
    try {
      jobs = RunTask(*shared);
    } catch (const std::exception& e) {
      logging::Error(shared->rollback ? "Rollback task failed" : "Publish task failed",
                     {{"error", e.what()}});
    }
    // Reached after success and after a caught failure alike; without it later publishes would get
    // 409.
    EndTurn();
    // Said once the turn is free, so whoever reads it can publish again at once.
    if (jobs) {
      // Also logged when some collectors failed or were skipped, so "jobs" can be lower than
      // "collectors". With five collectors, one in Alloy mode and one failing to generate, it
      // reports three jobs.
      logging::Info(shared->rollback ? "Rollback complete" : "Publish complete",
                    {{"sha", Short(shared->sha)},
                     {"collectors", shared->collectors.size()},
                     {"jobs", *jobs}});
    }
  });
  if (!queued) {
    // The job will not run, so the turn has to be given back here.
    EndTurn();
    throw NewError(503, "The server is shutting down");
  }
}

// Brings the production clone to the state to be published, or throws the error to be answered.
// The caller must hold the turn, since two runs at once would work on the same clones.
void ConfigAsCodeHandler::SyncProduction(const Settings& s) {
  if (!s.Remote()) {
    try {
      git_.LocalSync(s.working, s.production);
    } catch (const std::exception& e) {
      logging::Error("Publish: local sync working → production failed",
                     {{"working", s.working}, {"production", s.production}, {"error", e.what()}});
      throw Error500("Local sync failed", {e.what()});
    }
    return;
  }
  // Remote: what the production clone pulls must be exactly the working clone's HEAD. The
  // commit stages whatever is pending in one scan; nothing pending is no error here.
  try {
    git_.Commit(s.working, std::string(kPublishCommitMessage),
                std::string(gitops::GitService::kAutoCommitName) + " <" +
                    std::string(gitops::GitService::kAutoCommitEmail) + ">");
  } catch (const std::exception& e) {
    const auto* err = dynamic_cast<const Error*>(&e);
    // Recognized by the error code together with the exact text. If the git service worded it
    // differently, publishing a clean working clone would fail with 500.
    const bool nothing = err != nullptr && err->code() == Code::kFailedPrecondition &&
                         std::string_view(e.what()) == "nothing to commit";
    if (!nothing) {
      logging::Error("Publish: committing pending changes failed",
                     {{"path", s.working}, {"error", e.what()}});
      throw Error500("Committing pending changes failed", {e.what()});
    }
  }
  // Pulling before pushing takes in commits made elsewhere, which would otherwise make the remote
  // refuse the push. Clones that have diverged are reported as 409, other git errors as 500.
  try {
    git_.Pull(s.working, s.token);
  } catch (const Error& e) {
    logging::Error("Publish: updating the working clone from the remote failed",
                   {{"path", s.working}, {"error", e.what()}});
    if (e.code() == Code::kConflict) {
      throw Error409("The working clone has diverged from the remote repository", {e.what()});
    }
    throw Error500("Updating the working clone from the remote failed", {e.what()});
  }
  // Has to come before the production pull, because production gets the new commit from the
  // remote. A failure up to this point leaves the production clone as it was.
  try {
    git_.Push(s.working, s.token);
  } catch (const Error& e) {
    logging::Error("Publish: push to the remote failed — nothing published",
                   {{"path", s.working}, {"error", e.what()}});
    if (e.code() == Code::kConflict) {
      throw Error409("The remote repository rejected the push", {e.what()});
    }
    throw Error500("Pushing to the remote failed", {e.what()});
  }
  try {
    git_.Pull(s.production, s.token);
  } catch (const std::exception& e) {
    logging::Error("Publish: pull into production clone failed",
                   {{"path", s.production}, {"error", e.what()}});
    throw Error500("Pulling into the production clone failed", {e.what()});
  }
}

// Returns the number of push calls that did not throw. Failures of single collectors are logged
// and counted, so one bad configuration does not hold up the others.
size_t ConfigAsCodeHandler::RunTask(const Task& task) {
  const bool rb = task.rollback;
  const char* gen_failed = rb ? "Rollback: config gen failed" : "Publish: config generation failed";
  const char* job_failed = rb ? "Rollback: push job create failed" : "Publish: push job failed";
  const Context ctx = cancel_.context();
  std::atomic<size_t> failed{0};
  std::atomic<size_t> jobs{0};
  std::unique_ptr<configgen::BatchGenerator> gen;
  try {
    // Reads from the production tree, so edits that are still only in the working clone are not
    // delivered.
    gen = std::make_unique<configgen::BatchGenerator>(ctx, &ds_, task.production);
  } catch (const std::exception& e) {
    logging::Error(gen_failed, {{"error", e.what()}});
    // Without a generator nothing can be delivered, so the full number counts as failed and
    // publishedSha stays. `next` then starts at the end and the loop has no work.
    failed = task.collectors.size();
  }
  // Collectors are taken in turn by this thread and the generation workers; the shared batch
  // reads what they have in common once, and concurrent job writes share store commits.
  std::atomic<size_t> next{gen ? 0 : task.collectors.size()};
  auto work = [&] {
    // fetch_add gives out each index once. With three collectors and five threads, indices 0, 1
    // and 2 are worked on and the remaining draws end their loops.
    for (size_t i; (i = next.fetch_add(1)) < task.collectors.size();) {
      const models::Collector& c = task.collectors[i];
      // After a cancel the loop keeps drawing indices only to count them as failed, which keeps
      // publishedSha from advancing.
      if (ctx.Done()) {
        ++failed;
        continue;
      }
      if (c.managementMode == kAlloyMode) continue;  // fetches its configuration itself
      // The id is checked before it is joined to a path. A collector without a folder is skipped
      // and not counted as failed, so it does not hold back publishedSha.
      if (!gitops::IsValidPathID(c.collectorId) ||
          !Exists(fs::path(task.production) / "collectors" / c.collectorId)) {
        logging::Warn(rb ? "Rollback: collector folder missing from the tree — skipped"
                         : "Publish: collector folder missing from the published tree — skipped",
                      {{"collectorId", c.collectorId}});
        continue;
      }
      configgen::GenerateResult result;
      try {
        result = gen->Generate(c.collectorId, SelfTelemetryFor(c, options_.self_url));
      } catch (const std::exception& e) {
        logging::Error(gen_failed, {{"collectorId", c.collectorId}, {"error", e.what()}});
        ++failed;
        continue;
      }
      // Without a push callback generation still runs and its errors still count, but no job is
      // made.
      if (!options_.push) continue;
      try {
        // One call per collector, so a failing push affects that collector alone.
        options_.push(ctx, {c.collectorId}, result.Config, result.Files, result.Format,
                      task.created_by);
        ++jobs;
      } catch (const std::exception& e) {
        logging::Error(job_failed, {{"collectorId", c.collectorId}, {"error", e.what()}});
        ++failed;
      }
    }
  };
  std::mutex done_mu;
  std::condition_variable done_cv;
  // Number of helper jobs queued or running, guarded by done_mu.
  size_t running = 0;
  // A single collector needs no helper, as this thread does it alone.
  for (size_t t = 0; t < kGenerationThreads && task.collectors.size() > 1; ++t) {
    {
      std::lock_guard lock(done_mu);
      // Counted before the submit: a helper that finished at once would otherwise lower the
      // unsigned count below zero and wrap it around.
      ++running;
    }
    // The job refers to local variables of this call, so the function must not return before every
    // queued helper has ended.
    const bool queued = generators_.TrySubmit([&] {
      work();
      std::lock_guard lock(done_mu);
      // Notified while the lock is held, so the waiting thread cannot return and destroy the
      // condition variable during the call.
      if (--running == 0) done_cv.notify_all();
    });
    if (!queued) {
      std::lock_guard lock(done_mu);
      // Takes back the count for a job that will not run; the wait below would otherwise not end.
      --running;
      break;
    }
  }
  // This thread takes part as well, so the collectors are worked through even if no helper could
  // be queued.
  work();
  {
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return running == 0; });
  }
  // A publish limited to one collector says nothing about the rest of the fleet and leaves
  // publishedSha alone.
  if (task.fleet) {
    if (failed == 0) {
      try {
        // Read again because collectors may have taken a while; settings saved during that time
        // are kept.
        models::GitSettingsDoc doc = ds_.GitSettings().Get(ctx);
        doc.publishedSha = task.sha;
        doc.lastSyncAt = clock_->Now();
        ds_.GitSettings().Upsert(ctx, doc);
      } catch (const std::exception& e) {
        // Only logged, since the jobs have already been handed over and cannot be taken back here.
        logging::Error(
            rb ? "Rollback: persist publishedSHA failed" : "Publish: persist publishedSHA failed",
            {{"sha", Short(task.sha)}, {"error", e.what()}});
      }
    } else {
      logging::Error(rb ? "Rollback: publishedSHA kept — not every collector was delivered"
                        : "Publish: publishedSHA kept — not every collector was delivered",
                     {{"sha", Short(task.sha)},
                      {"collectors", task.collectors.size()},
                      {"failed", failed.load()}});
    }
  }
  return jobs.load();
}

// Copies name, environment and tags from the checked-out collector files into the store, so that
// the records match the tree a rollback returns to. Trouble with one collector is skipped or
// logged and does not stop the rest.
void ConfigAsCodeHandler::ReconcileCollectors(const Context& ctx, const std::string& production) {
  gitops::YAMLService tree(production);
  for (const std::string& id : tree.ListAllCollectorIDs()) {
    if (!gitops::IsValidPathID(id)) continue;
    std::optional<gitops::Value::Map> file;
    try {
      file = tree.GetCollectorConfig(id);
    } catch (const std::exception&) {
      continue;  // unreadable: skipped
    }
    if (!file) continue;
    store::FieldMap fields;
    // A name that is missing or not a string leaves the stored value as it is; the same goes for
    // the environment.
    if (auto it = file->find("name"); it != file->end() && it->second.AsString()) {
      fields["name"] = *it->second.AsString();
    }
    if (auto it = file->find("environment"); it != file->end() && it->second.AsString()) {
      fields["environment"] = *it->second.AsString();
    }
    // An empty list clears the stored tags. Entries that are not strings are dropped, so ["a", 5,
    // "b"] is stored as "a" and "b".
    if (auto it = file->find("tags"); it != file->end() && it->second.AsList()) {
      std::vector<std::string> tags;
      for (const auto& t : *it->second.AsList()) {
        if (t.AsString()) tags.push_back(*t.AsString());
      }
      fields["tags"] = tags;
    }
    // Must come before updatedAt is set; after it the map would not be empty, and records without
    // changes would get a new time.
    if (fields.empty()) continue;
    fields["updatedAt"] = clock_->Now();
    try {
      ds_.Collectors().UpdateFields(ctx, id, fields);
    } catch (const std::exception& e) {
      logging::Error("Rollback: reconcile collector fields failed",
                     {{"collectorId", id}, {"error", e.what()}});
    }
  }
}

// An empty collector_id means the whole fleet. Synchronizing the clones happens within the
// request, so git errors reach the caller, while generation and delivery go on after the answer.
OrderedJson ConfigAsCodeHandler::Publish(Request& req, const std::string& collector_id) {
  auto s = ReadySettings(req.ctx);
  if (!s) throw Error400("Git repository is not ready");
  std::vector<models::Collector> collectors;
  try {
    collectors = ds_.Collectors().List(req.ctx, {.deregistered = false});
  } catch (const std::exception& e) {
    throw Error500(e.what());
  }
  if (!collector_id.empty()) {
    std::erase_if(collectors, [&](const auto& c) { return c.collectorId != collector_id; });
  }
  // Checked before the turn is taken, so an unknown id changes no clone and does not block another
  // publish.
  if (collectors.empty()) throw Error404("No collectors found");
  BeginTurn();
  std::string sha;
  try {
    SyncProduction(*s);
    try {
      // Read after the synchronization and from production, so it names the commit the
      // configurations are generated from.
      sha = git_.GetHeadSHA(s->production);
    } catch (const std::exception& e) {
      logging::Error("Publish: reading the production clone's HEAD failed",
                     {{"path", s->production}, {"error", e.what()}});
      throw Error500("Reading the production clone's HEAD failed", {e.what()});
    }
  } catch (...) {
    // Until StartTask is called this function still owns the turn, and the 409 and 500 errors
    // thrown above must not leave it taken.
    EndTurn();
    throw;
  }
  auto user = middleware::GetUser(req);
  const std::string created_by = user && !user->ID.empty() ? user->ID : "config-as-code";
  // Taken now because the list is moved into the task below.
  const size_t count = collectors.size();
  // Stands outside the try block because StartTask releases the turn itself when it fails; a
  // second release would follow otherwise.
  StartTask({.rollback = false,
             .sha = sha,
             .production = s->production,
             .collectors = std::move(collectors),
             .created_by = created_by,
             .fleet = collector_id.empty()});
  // The count is the number of collectors selected, not delivered, as the task may still be
  // running. A publish refused by StartTask is not audited.
  models::Map details = {{"sha", sha}, {"collectorCount", count}};
  if (!collector_id.empty()) details["collectorId"] = collector_id;
  Audit(ds_, req, "config_published", kResource, sha, details);
  return Ok(
      {{"sha", sha},
       {"collectorCount", count},
       {"message", "Publishing " + Short(sha) + " to " + std::to_string(count) + " collector(s)"}});
}

// Writes its errors to the response itself instead of throwing as the registered operations do.
void ConfigAsCodeHandler::DiscardFile(Request& req, Response& res, const std::string& prefix) {
  auto s = ReadySettings(req.ctx);
  if (!s) return respond::Error(res, http::status::bad_request, "Git repository is not ready");
  // The file is the whole rest of the (once decoded) path, empty segments included.
  std::string_view rest = req.path;
  // For the prefix "/discard/", the path "/discard/collectors/a.yaml" leaves "collectors/a.yaml".
  // A path without the prefix gives an empty view, which RepoRelativePath refuses.
  rest = rest.starts_with(prefix) ? rest.substr(prefix.size()) : std::string_view{};
  std::optional<std::string> file = RepoRelativePath(rest);
  if (!file) {
    return respond::Error(res, http::status::bad_request,
                          "Invalid file path: it must name a file inside the repository, outside "
                          "its .git directory");
  }
  try {
    git_.ResetFile(s->working, *file);
  } catch (const std::exception& e) {
    return respond::Error(res, http::status::internal_server_error, e.what());
  }
  Audit(ds_, req, "config_file_discarded", kResource, *file);
  respond::Success(res, {{"message", "Changes to " + *file + " discarded"}});
}

// The handlers capture this object, so it has to outlive the router they are registered with.
void ConfigAsCodeHandler::RegisterOperations(RestAPI& api) {
  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/status",
       .operation_id = "get-cac-status",
       .summary = "Git working-tree status (isClean + per-file change list)",
       .tags = kTags},
      [this](Request& req, NoInput&) -> OrderedJson {
        auto s = ReadySettings(req.ctx);
        // Without a ready repository the answer is a clean, empty status, so a caller sees no
        // error before setup is done.
        if (!s) return Ok({{"isClean", true}, {"files", OrderedJson::array()}});
        try {
          return Ok(OrderedJson(git_.GetStatus(s->working)));
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
      });
  Register<DiffInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/diff",
       .operation_id = "get-cac-diff",
       .summary = "Git diff for the working tree (optionally filtered by file)",
       .tags = kTags},
      [this](Request& req, DiffInput& in) -> OrderedJson {
        auto s = ReadySettings(req.ctx);
        if (!s) return Ok({{"diff", ""}});
        try {
          // The file filter is an empty string when the query has none.
          return Ok({{"diff", git_.GetDiff(s->working, in.file)}});
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
      });
  Register<CommitInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/commit",
       .operation_id = "commit-cac",
       .summary = "Commit pending changes with the supplied message; auto-pushes when an auth "
                  "token is configured",
       .tags = kTags},
      [this](Request& req, CommitInput& in) -> OrderedJson {
        auto s = ReadySettings(req.ctx);
        if (!s) throw Error400("Git repository is not configured or not ready");
        if (in.body.message.empty()) throw Error400("Commit message is required");
        std::string name(kDefaultAuthorName);
        std::string email(kDefaultAuthorEmail);
        // The email is used only together with a usable name. A user with an email but no name
        // commits under both defaults, and one with a name but no email gets the default address.
        if (auto user = middleware::GetUser(req)) {
          if (std::string n = CleanAuthorPart(user->Name); !n.empty()) {
            name = n;
            if (std::string e = CleanAuthorPart(user->Email); !e.empty()) email = e;
          }
        }
        std::string sha;
        try {
          sha = git_.Commit(s->working, in.body.message, name + " <" + email + ">");
        } catch (const std::exception& e) {
          // Failures of the commit are answered with 400, including the case of nothing to commit.
          throw Error400(e.what());
        }
        // A failed push does not undo the commit. The answer then has pushed set to false, and the
        // commit stays in the working clone, from where a later push can send it.
        bool pushed = false;
        if (s->Remote()) {
          try {
            git_.Push(s->working, s->token);
            pushed = true;
          } catch (const std::exception& e) {
            logging::Error("Commit: auto-push failed — origin will be behind working clone",
                           {{"sha", sha}, {"path", s->working}, {"error", e.what()}});
          }
        }
        Audit(ds_, req, "config_committed", kResource, sha, {{"sha", sha}, {"pushed", pushed}});
        return Ok({{"commit", sha}, {"pushed", pushed}});
      });
  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/history",
       .operation_id = "get-cac-history",
       .summary = "Recent commit history (last 20)",
       .tags = kTags},
      [this](Request& req, NoInput&) -> OrderedJson {
        OrderedJson list = OrderedJson::array();
        if (auto s = ReadySettings(req.ctx)) {
          try {
            for (const auto& c : git_.Log(s->working, 20)) list.push_back(OrderedJson(c));
          } catch (const std::exception& e) {
            logging::Warn("config-as-code: history unavailable", {{"error", e.what()}});
            // Drops entries that were added before the failure, so the answer holds either the
            // whole list or none of it.
            list = OrderedJson::array();
          }
        }
        OrderedJson out = Ok(list);
        // Placed beside "data" and not inside it.
        out["count"] = list.size();
        return out;
      });
  Register<ShaInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/history/{sha}",
       .operation_id = "get-cac-commit-diff",
       .summary = "Diff for a specific historical commit",
       .tags = kTags},
      [this](Request& req, ShaInput& in) -> OrderedJson {
        auto s = ReadySettings(req.ctx);
        // Comes before the check of the id, so without a repository even a malformed id gets an
        // empty diff and not 400.
        if (!s) return Ok({{"diff", ""}});
        if (!IsFullSHA(in.sha)) throw Error400("SHA must be 40 hexadecimal characters");
        try {
          return Ok({{"sha", in.sha}, {"diff", git_.GetCommitDiff(s->working, in.sha)}});
        } catch (const Error& e) {
          // An unknown or malformed commit id is the caller's, not a server failure.
          if (e.IsNotFound()) throw Error404("Commit not found");
          if (e.IsInvalidArgument()) throw Error400(e.what());
          throw Error500(e.what());
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
      });
  Register<NoInput, OrderedJson>(api,
                                 {.method = http::verb::post,
                                  .path = "/discard",
                                  .operation_id = "discard-all-cac",
                                  .summary = "Reset all pending changes in the working tree",
                                  .tags = kTags},
                                 [this](Request& req, NoInput&) -> OrderedJson {
                                   auto s = ReadySettings(req.ctx);
                                   if (!s) throw Error400("Git repository is not ready");
                                   try {
                                     // Acts on the working clone only; what has been published is
                                     // not touched.
                                     git_.ResetAll(s->working);
                                   } catch (const std::exception& e) {
                                     throw Error500(e.what());
                                   }
                                   // The resource id is empty because the action covers the whole
                                   // tree and not one file.
                                   Audit(ds_, req, "config_changes_discarded", kResource, "");
                                   OrderedJson out;
                                   out["success"] = true;
                                   out["message"] = "All pending changes discarded";
                                   return out;
                                 });
  // Registered directly on the router because the file path may contain slashes. The full prefix
  // is worked out now and captured, since the handler has to cut it from the complete request
  // path.
  api.router().Post("/discard/*",
                    [this, prefix = api.router().FullPrefix() + "/discard/"](
                        Request& req, Response& res) { DiscardFile(req, res, prefix); });
}

void ConfigAsCodeHandler::RegisterPublish(RestAPI& api) {
  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/status",
       .operation_id = "get-cac-publish-status",
       .summary = "Publish-rollout status (placeholder; currently returns null)",
       .tags = kTags},
      [](Request&, NoInput&) -> OrderedJson { return Ok(nullptr); });
  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/",
       .operation_id = "publish-cac",
       .summary = "Pull production clone + push generated config to every active collector (async)",
       .tags = kTags},
      [this](Request& req, NoInput&) -> OrderedJson { return Publish(req, ""); });
  // Shares its path shape with "/status", but that route answers GET and this one POST.
  Register<CollectorInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/{collectorId}",
       .operation_id = "publish-cac-collector",
       .summary = "Same as POST /publish but scoped to a single collector id",
       .tags = kTags},
      [this](Request& req, CollectorInput& in) -> OrderedJson {
        // Publish takes an empty id to mean the whole fleet, so it must be refused here.
        if (in.collectorId.empty()) throw Error404("No collectors found");
        return Publish(req, in.collectorId);
      });
}

// Differs from a publish in that it leaves the working clone alone and pushes nothing to the
// remote. It also accepts an empty fleet: with no collectors nothing can fail, and publishedSha
// still moves to the chosen commit.
void ConfigAsCodeHandler::RegisterRollback(RestAPI& api) {
  Register<RollbackInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/",
       .operation_id = "rollback-cac",
       .summary = "Checkout a historical commit in the production clone + republish to every "
                  "active collector",
       .tags = kTags},
      [this](Request& req, RollbackInput& in) -> OrderedJson {
        const std::string& sha = in.body.sha;
        if (sha.empty()) throw Error400("SHA is required");
        auto s = ReadySettings(req.ctx);
        if (!s) throw Error400("Git repository is not ready");
        // The cheap checks come before the turn is taken, so a bad request does not get in the way
        // of a running publish.
        if (!IsFullSHA(sha)) throw Error400("SHA must be 40 hexadecimal characters");
        BeginTurn();
        std::vector<models::Collector> collectors;
        try {
          try {
            // Moves only the production clone, and the commit must already be present there
            // because nothing is fetched first.
            git_.Checkout(s->production, sha);
          } catch (const std::exception& e) {
            logging::Error(
                "Rollback: checkout failed in production clone — SHA may be missing locally "
                "(push/pull drift?)",
                {{"sha", sha}, {"path", s->production}, {"error", e.what()}});
            throw Error500(std::string("Checkout failed: ") + e.what());
          }
          logging::Info("Rollback: checked out commit in production clone", {{"sha", Short(sha)}});
          // Has to run before the list is read, because generation uses the environment from the
          // collector records and should see the values of the restored commit.
          ReconcileCollectors(req.ctx, s->production);
          try {
            collectors = ds_.Collectors().List(req.ctx, {.deregistered = false});
          } catch (const std::exception& e) {
            throw Error500(e.what());
          }
        } catch (...) {
          // Releases the turn but does not move the clone back: if listing fails, production stays
          // at the checked-out commit.
          EndTurn();
          throw;
        }
        const size_t count = collectors.size();
        // From here on the task owns the turn. The fixed creator "rollback" marks its jobs,
        // whereas publish jobs carry the user's id when there is one.
        StartTask({.rollback = true,
                   .sha = sha,
                   .production = s->production,
                   .collectors = std::move(collectors),
                   .created_by = "rollback",
                   .fleet = true});
        Audit(ds_, req, "config_rolled_back", kResource, sha,
              {{"sha", sha}, {"collectorCount", count}});
        return Ok({{"sha", sha},
                   {"collectorCount", count},
                   {"message", "Rolling back to " + Short(sha) + ", pushing to " +
                                   std::to_string(count) + " collector(s)"}});
      });
}

}  // namespace api::handlers
}  // namespace dovretan
