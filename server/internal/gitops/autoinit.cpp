#include "server/internal/gitops/autoinit.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/error.h"
#include "server/internal/gitops/git_internal.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/gitops/guard.h"
#include "server/internal/gitops/yaml_file.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/store.h"

namespace dovretan::gitops {

using namespace internal;  // NOLINT(build/namespaces): package-internal helpers

namespace fs = std::filesystem;

namespace {

void RequireRepoPath(const std::string& path) {
  fs::path p(path);
  if (path.empty() || !p.is_absolute() || p.lexically_normal() == "/") {
    throw Error::InvalidArgument("repository path " + path +
                                 " must be an absolute path other than /");
  }
}

}  // namespace

void EnsureGitRepo(const std::string& path) {
  InitGitLibrary();
  RequireRepoPath(path);
  struct stat st {};
  if (::lstat((fs::path(path) / ".git").c_str(), &st) == 0) return;

  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw ErrnoError("creating directory", ec.value());
  ::chmod(path.c_str(), 0755);

  git_repository_init_options init = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  init.flags = GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_NO_REINIT;
  init.initial_head = "refs/heads/master";
  git_repository* r = nullptr;
  int rc = git_repository_init_ext(&r, path.c_str(), &init);
  RepoPtr repo(r);
  Check(rc, "git init");
  {
    git_config* c = nullptr;
    Check(git_repository_config(&c, repo.get()), "git init");
    ConfigPtr cfg(c);
    Check(git_config_set_bool(cfg.get(), "core.symlinks", 0), "git init");
  }

  try {
    WriteFileAtomic(path, ".gitkeep", "");
  } catch (const Error& e) {
    throw e.Wrap("creating .gitkeep");
  }

  git_index* i = nullptr;
  Check(git_repository_index(&i, repo.get()), "staging .gitkeep");
  IndexPtr index(i);
  Check(git_index_add_bypath(index.get(), ".gitkeep"), "staging .gitkeep");
  Check(git_index_write(index.get()), "staging .gitkeep");

  git_oid tree_oid;
  Check(git_index_write_tree(&tree_oid, index.get()), "initial commit");
  git_tree* t = nullptr;
  Check(git_tree_lookup(&t, repo.get(), &tree_oid), "initial commit");
  TreePtr tree(t);
  git_signature* s = nullptr;
  Check(git_signature_now(&s, std::string(GitService::kDefaultAuthorName).c_str(),
                          std::string(GitService::kDefaultAuthorEmail).c_str()),
        "initial commit");
  SignaturePtr sig(s);
  git_oid commit;
  Check(git_commit_create(&commit, repo.get(), "HEAD", sig.get(), sig.get(), nullptr,
                          std::string(kAutoInitCommitMessage).c_str(), tree.get(), 0, nullptr),
        "initial commit");
  logging::Info("Initialized local git repository", {{"path", path}});
}

void AutoInit(const Context& ctx, store::DataStore& ds, const std::string& working_path,
              const std::string& production_path, std::shared_ptr<const Clock> clock) {
  AutoInit(ctx, ds.GitSettings(), working_path, production_path, std::move(clock));
}

void AutoInit(const Context& ctx, store::GitSettingsStore& settings,
              const std::string& working_path, const std::string& production_path,
              std::shared_ptr<const Clock> clock) {
  try {
    models::GitSettingsDoc doc = settings.Get(ctx);
    if (doc.status == kStatusReady) {
      logging::Debug("GitOps already configured", {{"status", doc.status}});
      return;
    }
    if (!doc.repoUrl.empty()) {
      logging::Debug("GitOps has external repo configured, skipping auto-init",
                     {{"repoUrl", RedactURL(doc.repoUrl)}, {"status", doc.status}});
      return;
    }
  } catch (const Error& e) {
    if (!e.IsNotFound()) throw;
  }

  RequireRepoPath(working_path);
  RequireRepoPath(production_path);
  logging::Info("No GitOps configuration found — auto-initializing local repositories",
                {{"workingPath", working_path}, {"productionPath", production_path}});
  for (const std::string& path : {working_path, production_path}) {
    try {
      EnsureGitRepo(path);
    } catch (const Error& e) {
      throw e.Wrap("auto-init git repo " + path);
    }
  }

  models::GitSettingsDoc doc;
  doc.workingClonePath = working_path;
  doc.productionClonePath = production_path;
  doc.branch = "main";
  doc.status = std::string(kStatusReady);
  doc.statusMessage = std::string(kAutoInitStatusMessage);
  doc.autoConfigured = true;
  Time now = clock->Now();
  doc.createdAt = now;
  doc.updatedAt = now;
  try {
    settings.Upsert(ctx, doc);
  } catch (const Error& e) {
    throw e.Wrap("auto-init: saving settings");
  }
  logging::Info("GitOps auto-initialized with local repositories");
}

}  // namespace dovretan::gitops
