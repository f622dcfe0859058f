/*
 * Handles reading, changing and acting on one stored Git settings document over REST. Requests
 * that change it hold `mu_` from read to write and end in `Store`, which also invalidates the
 * guard's cache. Slow Git work runs outside that lock: `/initialize` stores the cloning status,
 * then queues `RunInitialization`, whose result comes back through `FinishInitialization`;
 * `/webhook` queues `RunWebhookPull`, which first needs the publish turn. `Submit` counts both
 * kinds of task so that `WaitIdle` can tell when none is left.
 */
#include "server/internal/api/handlers/git_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <filesystem>

#include "common/ascii.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/strings.h"
#include "server/internal/api/handlers/audit.h"
#include "server/internal/api/handlers/secret_settings.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/gitops/guard.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api::handlers {
namespace {

// The PUT body stays untyped, so the handler can tell a field that was not sent (leave the stored
// value) from one sent empty (overwrite it).
struct UpdateInput {
  models::Map body;
};

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::api::handlers {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kTags{"Git Settings"};
constexpr std::string_view kNotConfigured = "not_configured";
constexpr std::string_view kNoRepository = "Repository URL is not configured";

// The parent directories of the configured clone paths, normalised, without repeats.
std::vector<std::string> AllowedParents(const GitSettingsOptions& o) {
  // Only absolute paths contribute. "/srv/git/working" and "/srv/git/production" both yield
  // "/srv/git", which is kept once. A path directly under the root, such as "/working", yields "/"
  // and is dropped. With no usable path the list stays empty, and `ValidateClonePath` then refuses
  // whatever it is given.
  std::vector<std::string> out;
  for (const std::string& p : {o.working_clone_path, o.production_clone_path}) {
    fs::path path(p);
    if (p.empty() || !path.is_absolute()) continue;
    fs::path parent = path.lexically_normal();
    // A trailing slash survives normalisation as an empty last element, so one `parent_path()`
    // only strips the slash: "/srv/git/working/" becomes "/srv/git/working". The second call below
    // then reaches "/srv/git" in both spellings.
    if (parent.filename().empty()) parent = parent.parent_path();  // "…/working/"
    parent = parent.parent_path();
    std::string text = parent.string();
    if (text.empty() || text == "/") continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

// The masked form of a stored secret: the mask when set, "" otherwise.
std::string Masked(const std::string& secret) {
  return secret.empty() ? std::string() : std::string(kMaskedSecret);
}

// The settings view (keys in lexicographic order, as every assembled object).
Json View(const models::GitSettingsDoc& d) {
  Json v = Json::object();
  v["_id"] = d.id.Hex();
  v["repoUrl"] = d.repoUrl;
  v["branch"] = d.branch;
  v["authToken"] = Masked(d.authToken);
  v["webhookSecret"] = Masked(d.webhookSecret);
  v["workingClonePath"] = d.workingClonePath;
  v["productionClonePath"] = d.productionClonePath;
  v["status"] = d.status;
  v["statusMessage"] = d.statusMessage;
  v["publishedSha"] = d.publishedSha;
  v["syncEnabled"] = d.syncEnabled;
  v["autoConfigured"] = d.autoConfigured;
  return v;
}

// The answer while no document is stored. Secrets are null here, whereas `View` gives "" for a
// stored document without them, so a client can tell the two states apart.
Json MissingView(const GitSettingsOptions& o) {
  Json v = Json::object();
  v["authToken"] = nullptr;
  v["webhookSecret"] = nullptr;
  v["status"] = std::string(kNotConfigured);
  v["repoUrl"] = "";
  v["branch"] = "main";
  v["workingClonePath"] = o.working_clone_path;
  v["productionClonePath"] = o.production_clone_path;
  return v;
}

// The envelope keeps insertion order, so "success" comes before "data", while the inner object
// arrives with its own key order already settled.
OrderedJson Data(Json data) {
  OrderedJson out;
  out["success"] = true;
  out["data"] = OrderedJson(std::move(data));
  return out;
}

OrderedJson Message(std::string_view message) {
  OrderedJson out;
  out["success"] = true;
  out["message"] = message;
  return out;
}

// A text member of the body, or nullptr when absent or of another type.
const std::string* Text(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Whether a URL carries a password in its user information.
bool HasPassword(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  return u && u->has_password();
}

// The scheme, host and port a URL names, for comparing remotes; nullopt when it has no host.
std::optional<std::string> Endpoint(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority() || u->host().empty()) return std::nullopt;
  const std::string scheme = AsciiLower(u->scheme());
  std::string port = u->port();
  // Only http and https have a default filled in; another scheme without a port keeps the port
  // part empty.
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + AsciiLower(u->host()) + ":" + port;
}

}  // namespace

// The initialisers read `options_` and not the parameter, which has been moved from by then. This
// relies on `options_` being declared before `parents_`, `clock_` and `turn_` in the class.
GitSettingsHandler::GitSettingsHandler(store::DataStore& ds, gitops::GitService& git,
                                       gitops::Guard* guard, GitSettingsOptions options)
    : ds_(ds),
      git_(git),
      guard_(guard),
      options_(std::move(options)),
      parents_(AllowedParents(options_)),
      clock_(options_.clock ? options_.clock : SystemClock::Default()),
      turn_(options_.turn ? options_.turn : std::make_shared<PublishTurn>()),
      puller_("git-webhook", 1, 1),
      initializer_("git-init", 1, 1) {}

// Background tasks use `this`, so the executors are stopped before the members those tasks touch
// are destroyed.
GitSettingsHandler::~GitSettingsHandler() { Shutdown(); }

void GitSettingsHandler::Shutdown() {
  // Cancelling comes first because a pull may be blocked waiting for the publish turn; without it,
  // stopping `puller_` would have to wait until the running publish gave the turn back.
  cancel_.Cancel();
  initializer_.Shutdown();
  puller_.Shutdown();
}

void GitSettingsHandler::WaitIdle() {
  std::unique_lock lock(tasks_mu_);
  tasks_idle_.wait(lock, [&] { return tasks_ == 0; });
}

// `done` runs once per call: at the end of the task when it was queued, or right here when the
// executor refused it. Missing it would leave `WaitIdle` blocked for good.
bool GitSettingsHandler::Submit(BoundedExecutor& executor, std::function<void()> task) {
  {
    // Counted before queuing, since a quick task could otherwise finish and decrement first,
    // letting `WaitIdle` see a wrong count.
    std::lock_guard lock(tasks_mu_);
    ++tasks_;
  }
  auto done = [this] {
    {
      std::lock_guard lock(tasks_mu_);
      --tasks_;
    }
    tasks_idle_.notify_all();
  };
  const bool queued = executor.TrySubmit([task = std::move(task), done] {
    // A task that throws is logged and still reaches `done()`, so the count stays right.
    try {
      task();
    } catch (const std::exception& e) {
      logging::Error("git settings: background task failed", {{"error", e.what()}});
    }
    done();
  });
  if (!queued) done();
  return queued;
}

// The checks go from text to disk: absolute, normalised, inside a parent, then element by element
// for links. Callers turn the thrown error into a 400, so its text is shown to the client and
// starts with the field name.
void GitSettingsHandler::ValidateClonePath(std::string_view field, const std::string& path,
                                           const std::vector<std::string>& parents) {
  const std::string name(field);
  fs::path p(path);
  if (path.empty() || !p.is_absolute()) {
    throw Error::InvalidArgument(name + " must be an absolute path");
  }
  // Normalising keeps a trailing slash, so "/srv/git/w/" equals its own normal form and needs the
  // separate test on the last character. That test also refuses "/".
  if (p.lexically_normal().string() != path || path.back() == '/') {
    throw Error::InvalidArgument(name +
                                 " must be a normalised path (no \".\", \"..\", empty elements "
                                 "or trailing \"/\")");
  }
  const std::string* inside = nullptr;
  for (const std::string& parent : parents) {
    // The length test refuses the parent itself and the separator test refuses a sibling sharing
    // its prefix. With parent "/srv/git", "/srv/git/w" passes, but "/srv/git-x/w" has "-" where
    // the slash must be.
    if (path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 &&
        path[parent.size()] == '/') {
      inside = &parent;
      break;
    }
  }
  if (inside == nullptr) {
    throw Error::InvalidArgument(name + " must lie inside " +
                                 (parents.empty() ? std::string("the configured clone paths' "
                                                                "parent directories")
                                                  : Join(parents, " or ")));
  }
  // Every element below the parent that exists must be a real directory entry, never a link.
  fs::path at(*inside);
  // The walk starts below the parent, so a link in the parent or above it is not examined. For
  // "/srv/git/a/b" it looks at "/srv/git/a" and then "/srv/git/a/b".
  for (const auto& element : fs::path(path.substr(inside->size() + 1))) {
    at /= element;
    struct stat st {};
    // `lstat` reports on the link itself; `stat` would follow it and the link test below could
    // never match.
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return;  // nothing further exists yet
      // A failure other than absence, such as a denied search permission, means the element cannot
      // be judged, so the path is refused.
      throw Error::InvalidArgument(name + ": cannot examine " + at.string());
    }
    if (S_ISLNK(st.st_mode)) {
      throw Error::InvalidArgument(name + " must not pass through a symbolic link (" + at.string() +
                                   ")");
    }
  }
}

bool GitSettingsHandler::SameRemoteEndpoint(const std::string& a, const std::string& b) {
  std::optional<std::string> ea = Endpoint(a);
  std::optional<std::string> eb = Endpoint(b);
  // One side without a host, for instance a local path, makes the whole comparison textual:
  // "/srv/a" and "/srv/b" are different remotes even though neither names a host.
  if (!ea || !eb) return a == b;
  return *ea == *eb;
}

std::optional<models::GitSettingsDoc> GitSettingsHandler::ReadForWrite(const Context& ctx) {
  try {
    return ds_.GitSettings().Get(ctx);
  } catch (const Error& e) {
    // Unreadable secrets (sealed under another key) leave nothing usable: the update starts
    // afresh, which is how the secrets are entered again.
    if (e.IsNotFound() || e.code() == Code::kFailedPrecondition) return std::nullopt;
    // Passing other failures on matters because callers treat nullopt as a blank start and would
    // overwrite the stored document after a mere read error.
    throw;
  }
}

void GitSettingsHandler::RefreshGuard() {
  if (guard_ != nullptr) guard_->InvalidateCache();
}

// The caller must hold `mu_`. `doc` is changed in place, so the caller's copy carries the new id
// and times afterwards. `createdAt` is set only once, `updatedAt` on each write.
void GitSettingsHandler::Store(const Context& ctx, models::GitSettingsDoc& doc) {
  if (doc.id.IsZero()) doc.id = ObjectID::New();
  const Time now = clock_->Now();
  if (doc.createdAt.IsZero()) doc.createdAt = now;
  doc.updatedAt = now;
  ds_.GitSettings().Upsert(ctx, doc);
  // Invalidating after the write matters: done earlier, the guard could reload the old document
  // and keep it. When the write throws, the cache is left alone.
  RefreshGuard();
}

// Takes `mu_` itself, so it must not be called with the lock held. An empty `sha` leaves the
// earlier `publishedSha` in place, which is how failures report without losing it.
void GitSettingsHandler::FinishInitialization(const models::GitSettingsDoc& started,
                                              const std::string& status, const std::string& message,
                                              const std::string& sha) {
  // A background context keeps the result from being tied to a request that has already been
  // answered, or to `cancel_`, so an outcome reached during shutdown can still be recorded.
  const Context ctx = Context::Background();
  try {
    std::lock_guard lock(mu_);
    std::optional<models::GitSettingsDoc> doc = ReadForWrite(ctx);
    // `started` is the fallback when the fresh read finds nothing usable; otherwise settings
    // changed during the clone win and only the outcome is laid over them.
    models::GitSettingsDoc out = doc ? std::move(*doc) : started;
    out.status = status;
    out.statusMessage = message;
    if (!sha.empty()) out.publishedSha = sha;
    Store(ctx, out);
  } catch (const std::exception& e) {
    logging::Error("Initialize: failed to update status", {{"error", e.what()}});
    return;
  }
  if (status == gitops::kStatusReady) logging::Info("Initialize: completed", {{"sha", sha}});
}

// Working clone, production clone, then HEAD of the working clone; the first failure records the
// error status and ends the run. `mu_` is not held meanwhile, so settings can be read and updated
// during a long clone.
void GitSettingsHandler::RunInitialization(const models::GitSettingsDoc& doc) {
  // The outcome is stored before it is logged, so whoever reads the log line finds it stored.
  auto fail = [&](const char* log_message, const std::string& status_message,
                  const std::exception& e) {
    FinishInitialization(doc, std::string(gitops::kStatusError), status_message + e.what(), "");
    logging::Error(log_message, {{"error", e.what()}});
  };
  try {
    git_.CloneRepo(doc.repoUrl, doc.branch, doc.workingClonePath, doc.authToken);
  } catch (const std::exception& e) {
    fail("Initialize: clone working failed", "Clone failed (working): ", e);
    return;
  }
  try {
    git_.CloneRepo(doc.repoUrl, doc.branch, doc.productionClonePath, doc.authToken);
  } catch (const std::exception& e) {
    fail("Initialize: clone production failed", "Clone failed (production): ", e);
    return;
  }
  std::string sha;
  try {
    sha = git_.GetHeadSHA(doc.workingClonePath);
  } catch (const std::exception& e) {
    fail("Initialize: get HEAD SHA failed", "Failed to read HEAD: ", e);
    return;
  }
  FinishInitialization(doc, std::string(gitops::kStatusReady), "Initialized successfully", sha);
}

void GitSettingsHandler::RunWebhookPull() {
  const Context ctx = cancel_.context();
  // The non-blocking attempt exists only so that the log mentions waiting when there is a wait.
  if (!turn_->TryAcquire()) {
    logging::Info("Webhook: waiting for the running publish");
    if (!turn_->Acquire(ctx)) {
      pull_waiting_ = false;
      return;  // shutting down
    }
  }
  // From here a new webhook queues a pull of its own: this one may have read older settings.
  pull_waiting_ = false;
  // Gives the turn back on each return below and on an exception; a turn left held would block
  // later pulls and the other users of the same turn.
  struct Release {
    PublishTurn& turn;
    ~Release() { turn.Release(); }
  } release{*turn_};
  models::GitSettingsDoc doc;
  // The webhook was answered before this ran, so failures from here on can only be logged.
  try {
    doc = ds_.GitSettings().Get(ctx);
  } catch (const std::exception& e) {
    logging::Error("Webhook: pull failed", {{"error", e.what()}, {"path", ""}});
    return;
  }
  // Checked again although the request checked it: the settings may have changed while the pull
  // waited.
  if (doc.productionClonePath.empty()) {
    logging::Error("Webhook: pull failed",
                   {{"error", "no production clone path configured"}, {"path", ""}});
    return;
  }
  try {
    git_.Pull(doc.productionClonePath, doc.authToken);
  } catch (const std::exception& e) {
    logging::Error("Webhook: pull failed",
                   {{"error", e.what()}, {"path", doc.productionClonePath}});
    return;
  }
  logging::Info("Webhook: pull complete", {{"path", doc.productionClonePath}});
}

// The registered lambdas capture `this`, so the handler must outlive the serving of these routes.
void GitSettingsHandler::RegisterOperations(RestAPI& api) {
  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/",
       .operation_id = "get-git-settings",
       .summary = "Get Git settings (secrets are masked to •••••••• in the response)",
       .tags = kTags},
      [this](Request& req, NoInput&) -> OrderedJson {
        try {
          return Data(View(ds_.GitSettings().Get(req.ctx)));
        } catch (const Error& e) {
          if (e.IsNotFound()) return Data(MissingView(options_));
          throw Error500(e.what());
        }
      });

  Register<UpdateInput, OrderedJson>(
      api,
      {.method = http::verb::put,
       .path = "/",
       .operation_id = "update-git-settings",
       .summary = "Update Git settings; pass •••••••• for authToken/webhookSecret to leave them "
                  "untouched",
       .tags = kTags},
      [this](Request& req, UpdateInput& in) -> OrderedJson {
        Json& body = in.body;
        if (!body.is_object()) throw Error400("request body must be a JSON object");
        // Erasing a mask or an empty text makes it equal to a field that was not sent. Later steps
        // then need only one test: the stored secret stays, and a masked token does not count as a
        // new one when the repository moves.
        for (const char* secret : {"authToken", "webhookSecret"}) {
          const std::string* v = Text(body, secret);
          if (v != nullptr && (v->empty() || *v == kMaskedSecret)) body.erase(secret);
        }
        // Taken after the erasures above; `body` is not modified from here on, so the pointer
        // stays valid until the end of the handler.
        const std::string* repo_url = Text(body, "repoUrl");
        if (repo_url != nullptr && HasPassword(*repo_url)) {
          throw Error400("repoUrl must not contain a password; give the access token as authToken");
        }
        // Paths are checked before locking, as this needs only the request and the file system and
        // leaves nothing half done on a refusal.
        for (const char* path : {"workingClonePath", "productionClonePath"}) {
          if (const std::string* v = Text(body, path)) {
            try {
              ValidateClonePath(path, *v, parents_);
            } catch (const Error& e) {
              throw Error400(e.what());
            }
          }
        }

        models::GitSettingsDoc doc;
        {
          // The lock spans the read, the merge and the write. If it were dropped in between, an
          // initialisation finishing at that moment could have its status overwritten by the older
          // copy.
          std::lock_guard lock(mu_);
          try {
            if (std::optional<models::GitSettingsDoc> stored = ReadForWrite(req.ctx)) {
              doc = std::move(*stored);
            }
          } catch (const std::exception& e) {
            throw Error500(e.what());
          }
          const bool new_token = Text(body, "authToken") != nullptr;
          if (repo_url != nullptr && !new_token && !doc.repoUrl.empty() &&
              !SameRemoteEndpoint(doc.repoUrl, *repo_url)) {
            // Credentials for the old host are never offered to the new one.
            doc.authToken.clear();
            if (Text(body, "webhookSecret") == nullptr) doc.webhookSecret.clear();
            logging::Info("Git settings: repository moved to another host, stored secrets cleared",
                          {{"repoUrl", gitops::RedactURL(*repo_url)}});
          }
          // A missing or non-text field keeps its value, an empty text overwrites it. This must
          // follow the clearing above, so that a webhook secret sent along with the new URL is the
          // one that remains.
          auto apply = [&](const char* key, std::string& field) {
            if (const std::string* v = Text(body, key)) field = *v;
          };
          apply("repoUrl", doc.repoUrl);
          apply("branch", doc.branch);
          apply("authToken", doc.authToken);
          apply("webhookSecret", doc.webhookSecret);
          apply("workingClonePath", doc.workingClonePath);
          apply("productionClonePath", doc.productionClonePath);
          apply("status", doc.status);
          apply("statusMessage", doc.statusMessage);
          if (auto it = body.find("syncEnabled"); it != body.end() && it->is_boolean()) {
            doc.syncEnabled = it->get<bool>();
          }
          if (repo_url != nullptr && !repo_url->empty()) doc.autoConfigured = false;
          try {
            Store(req.ctx, doc);
          } catch (const std::exception& e) {
            throw Error500(e.what());
          }
        }
        // Reached only after a successful write, and outside the lock, so writing the audit entry
        // does not hold up other changes.
        AuditCtx(ds_, req.ctx, "settings_updated", "GitSettings", {{"repoUrl", doc.repoUrl}});
        // The write has already succeeded, so a failed re-read answers with the local copy; an
        // error here would make the client believe that nothing was saved.
        try {
          return Data(View(ds_.GitSettings().Get(req.ctx)));
        } catch (const std::exception&) {
          return Data(View(doc));
        }
      });

  Register<NoInput, OrderedJson>(api,
                                 {.method = http::verb::post,
                                  .path = "/test-connection",
                                  .operation_id = "test-git-connection",
                                  .summary = "Ping the configured Git remote with ls-remote",
                                  .tags = kTags},
                                 [this](Request& req, NoInput&) -> OrderedJson {
                                   models::GitSettingsDoc doc;
                                   try {
                                     doc = ds_.GitSettings().Get(req.ctx);
                                   } catch (const std::exception&) {
                                     throw Error400(kNoRepository);
                                   }
                                   if (doc.repoUrl.empty()) throw Error400(kNoRepository);
                                   try {
                                     git_.ListRemoteRefs(doc.repoUrl, doc.authToken);
                                   } catch (const std::exception& e) {
                                     throw Error400("Connection failed: " + std::string(e.what()));
                                   }
                                   return Message("Connection successful");
                                 });

  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/initialize",
       .operation_id = "initialize-git-clones",
       .summary = "Asynchronously clone working + production directories from the configured repo",
       .tags = kTags},
      [this](Request& req, NoInput&) -> OrderedJson {
        models::GitSettingsDoc doc;
        {
          // Testing for the cloning status and setting it happen under one lock. Of two
          // simultaneous requests, the second finds the status already set and gets the 409.
          std::lock_guard lock(mu_);
          try {
            doc = ds_.GitSettings().Get(req.ctx);
          } catch (const std::exception&) {
            throw Error400(kNoRepository);
          }
          if (doc.repoUrl.empty()) throw Error400(kNoRepository);
          if (doc.status == gitops::kStatusCloning) throw Error409("Clone already in progress");
          try {
            // Checked again at the point of use: the stored paths may be empty, or a link may have
            // appeared on disk since they were saved.
            ValidateClonePath("workingClonePath", doc.workingClonePath, parents_);
            ValidateClonePath("productionClonePath", doc.productionClonePath, parents_);
          } catch (const Error& e) {
            throw Error400(e.what());
          }
          doc.status = std::string(gitops::kStatusCloning);
          doc.statusMessage.clear();
          // Stored before the task is queued; the other way round, a task that finished quickly
          // could have its outcome overwritten by the cloning status.
          try {
            Store(req.ctx, doc);
          } catch (const std::exception& e) {
            throw Error500(e.what());
          }
        }
        // `doc` is captured by value because the task outlives this request. On refusal the status
        // must be moved off cloning, or later initialisations would keep getting the 409. The lock
        // is already released here, as `FinishInitialization` needs it.
        if (!Submit(initializer_, [this, doc] { RunInitialization(doc); })) {
          FinishInitialization(doc, std::string(gitops::kStatusError),
                               "Initialization not started: the server is shutting down", "");
          throw NewError(503, "The server is shutting down");
        }
        return Message("Initialization started");
      });

  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/webhook",
       .operation_id = "git-webhook",
       .summary = "Receive a Git webhook and pull into the production clone in the background",
       .tags = kTags},
      [this](Request& req, NoInput&) -> OrderedJson {
        // "success" is true in both cases; "accepted" is what tells the sender whether a pull will
        // follow.
        auto answer = [](bool accepted, std::string_view message) {
          OrderedJson out;
          out["success"] = true;
          out["accepted"] = accepted;
          out["message"] = message;
          return out;
        };
        models::GitSettingsDoc doc;
        try {
          doc = ds_.GitSettings().Get(req.ctx);
        } catch (const Error& e) {
          if (e.IsNotFound()) return answer(false, "Git settings not configured");
          throw Error500(e.what());
        }
        // The secret is checked before the clone path, so a request with the wrong one is refused
        // without learning whether a path is set.
        if (!doc.webhookSecret.empty() &&
            !ConstantTimeEqual(req.Header(kWebhookSecretHeader), doc.webhookSecret)) {
          throw NewError(403, "Invalid webhook secret");
        }
        if (doc.productionClonePath.empty()) return answer(false, "Git settings not configured");
        // A pull that has not begun yet reads the settings and the remote when it begins, so it
        // serves this webhook too.
        if (!pull_waiting_.exchange(true)) {
          if (!Submit(puller_, [this] { RunWebhookPull(); })) {
            // Without this reset, later webhooks would be accepted on the strength of a pull that
            // was never queued.
            pull_waiting_ = false;
            throw NewError(503, "The server is shutting down");
          }
        }
        return answer(true, "Webhook received");
      });
}

}  // namespace dovretan::api::handlers
