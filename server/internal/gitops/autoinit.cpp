/*
 * Sets up two local git repositories for GitOps when the stored settings are neither ready nor
 * point to an external one, and records them as ready. AutoInit reads the settings first, runs
 * EnsureGitRepo on the working and then the production path, and saves the settings last, so a
 * failure on the way leaves them unchanged and a later call can start again. EnsureGitRepo either
 * checks that an existing .git is the server's own or builds one in a temporary directory and
 * renames it into place. FailInterruptedClone stands apart and turns a stored cloning status into
 * an error.
 */
#include "server/internal/gitops/autoinit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/error.h"
#include "common/file.h"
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

// Compares the normalised path, so "/data/.." is refused like "/" itself. The check is on the text
// alone and does not touch the disk.
void RequireRepoPath(const std::string& path) {
  fs::path p(path);
  if (path.empty() || !p.is_absolute() || p.lexically_normal() == "/") {
    throw Error::InvalidArgument("repository path " + path +
                                 " must be an absolute path other than /");
  }
}

}  // namespace

namespace {

// Shared by InitInPlace, which creates directories under this name, and RemoveInitLeftovers, which
// finds them again by it.
constexpr std::string_view kInitDirName = "dovretan-init";

Error Unsound(const std::string& path, const std::string& what) {
  return Error::FailedPrecondition("repository path " + path + " " + what +
                                   "; not taking it over (move it away or fix it, then restart)");
}

// Removes what an initialisation that was cut short left behind in path.
void RemoveInitLeftovers(const std::string& path) {
  // The names AtomicTempName(kInitDirName) gives.
  const std::string prefix = "." + std::string(kInitDirName) + ".tmp-";
  // With an error code, a directory that cannot be opened gives an empty loop, and a failed
  // removal is passed over. A leftover does not block a new attempt, which works under a name of
  // its own.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) fs::remove_all(entry.path(), ec);
  }
}

// Throws unless path/.git is a repository this server made and can use: a real directory (not a
// link, not a file pointing elsewhere), writable, opening as the repository of path itself, with
// HEAD on a commit whose first-parent history begins with the server's initial commit.
void VerifyOwnRepo(const std::string& path) {
  const std::string git_dir = (fs::path(path) / ".git").string();
  struct stat st {};
  // Uses lstat so that a link is seen as a link. With stat, a .git linking to a directory
  // elsewhere would pass the directory check below.
  if (::lstat(git_dir.c_str(), &st) != 0) throw ErrnoError("checking " + git_dir, errno);
  if (S_ISLNK(st.st_mode)) throw Unsound(path, "holds a .git that is a symbolic link");
  if (!S_ISDIR(st.st_mode)) {
    throw Unsound(path,
                  "holds a .git that is not a directory (a link file to another repository?)");
  }
  RepoPtr repo;
  try {
    repo = OpenRepo(path);
  } catch (const Error& e) {
    throw Unsound(path, "holds a .git that is no sound repository (" + e.message() + ")");
  }
  // The empty entry stands for .git itself. Creating files in a directory takes both write and
  // search permission, hence the two flags.
  for (const char* sub : {"", "/objects", "/refs"}) {
    if (::access((git_dir + sub).c_str(), W_OK | X_OK) != 0) {
      throw Unsound(path, "holds a .git that is not writable (" + git_dir + sub + ")");
    }
  }
  const char* workdir = git_repository_workdir(repo.get());
  // The working directory is null for a bare repository. libgit2 gives it with a trailing slash,
  // so joining with "" turns "/data/repo" into "/data/repo/" before the comparison.
  if (workdir == nullptr ||
      fs::path(workdir).lexically_normal() != (fs::path(path) / "").lexically_normal()) {
    throw Unsound(path, "holds a repository whose working tree is elsewhere");
  }
  git_object* o = nullptr;
  // The suffix makes libgit2 resolve HEAD down to a commit, which is what allows the cast below. A
  // repository without commits fails here.
  if (git_revparse_single(&o, repo.get(), "HEAD^{commit}") < 0) {
    git_error_clear();
    throw Unsound(path, "holds a repository whose HEAD is no commit");
  }
  CommitPtr commit(reinterpret_cast<git_commit*>(o));
  // Follows first parents down to the root commit, one lookup per commit, so the cost grows with
  // the length of the history.
  for (;;) {
    if (git_commit_parentcount(commit.get()) == 0) break;
    git_commit* parent = nullptr;
    if (git_commit_parent(&parent, commit.get(), 0) < 0) {
      git_error_clear();
      throw Unsound(path, "holds a repository with missing history");
    }
    // Frees the child only now, after its parent has been loaded from it.
    commit.reset(parent);
  }
  const git_signature* author = git_commit_author(commit.get());
  const std::string message = git_commit_message(commit.get());
  // The message only has to begin with the known text, but the author's e-mail must match as well.
  // InitInPlace writes both, so changing either constant makes repositories created earlier fail
  // this check.
  if (message.rfind(kAutoInitCommitMessage, 0) != 0 || author == nullptr ||
      author->email == nullptr || author->email != GitService::kDefaultAuthorEmail) {
    throw Unsound(path, "holds a repository this server did not create");
  }
}

// Makes a complete repository (one commit) in a fresh directory inside path, then moves its
// .gitkeep and, last, its .git into path: the repository appears whole or not at all.
void InitInPlace(const std::string& path) {
  // The temporary directory lies inside path so that the renames at the end stay within one file
  // system; rename cannot move across two.
  const fs::path tmp = fs::path(path) / AtomicTempName(kInitDirName);
  std::error_code ec;
  // A false result without an error code means that the name already exists. It is reported as
  // EEXIST, and the existing directory is not reused.
  if (!fs::create_directory(tmp, ec) || ec) {
    throw ErrnoError("creating directory", ec ? ec.value() : EEXIST);
  }
  const std::string work = tmp.string();

  git_repository_init_options init = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  init.flags = GIT_REPOSITORY_INIT_NO_REINIT;
  init.initial_head = "refs/heads/master";
  git_repository* r = nullptr;
  int rc = git_repository_init_ext(&r, work.c_str(), &init);
  // The handle is owned before the result is checked, so it is released if Check throws.
  RepoPtr repo(r);
  Check(rc, "git init");
  {
    git_config* c = nullptr;
    Check(git_repository_config(&c, repo.get()), "git init");
    ConfigPtr cfg(c);
    // With core.symlinks off, git checks out symbolic links as small plain files holding the link
    // text.
    Check(git_config_set_bool(cfg.get(), "core.symlinks", 0), "git init");
  }

  try {
    WriteFileAtomic(work, ".gitkeep", "");
  } catch (const Error& e) {
    throw e.Wrap("creating .gitkeep");
  }

  git_index* i = nullptr;
  Check(git_repository_index(&i, repo.get()), "staging .gitkeep");
  IndexPtr index(i);
  Check(git_index_add_bypath(index.get(), ".gitkeep"), "staging .gitkeep");
  // Writes the index to disk as well. Without it the repository would be moved into place with no
  // index, and git would show .gitkeep as deleted.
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
  // No parents makes this a root commit, and naming "HEAD" creates the branch that HEAD points to.
  // VerifyOwnRepo later recognises the repository by this commit.
  Check(git_commit_create(&commit, repo.get(), "HEAD", sig.get(), sig.get(), nullptr,
                          std::string(kAutoInitCommitMessage).c_str(), tree.get(), 0, nullptr),
        "initial commit");
  index.reset();
  repo.reset();

  const fs::path keep = fs::path(path) / ".gitkeep";
  // Goes first because EnsureGitRepo takes the presence of .git as the sign that the work is done.
  // If the process stops between the two renames, the next run finds no .git, builds anew and
  // replaces this .gitkeep.
  if (::rename((tmp / ".gitkeep").c_str(), keep.c_str()) != 0) {
    throw ErrnoError("moving .gitkeep into place", errno);
  }
  if (::rename((tmp / ".git").c_str(), (fs::path(path) / ".git").c_str()) != 0) {
    throw ErrnoError("moving the repository into place", errno);
  }
  // The result is ignored, as the repository is already in place. What remains is removed by the
  // next EnsureGitRepo on this path.
  fs::remove_all(tmp, ec);
}

}  // namespace

// Makes sure that path holds a repository created by this server, and can be called again on one
// that does. Files already in a path without .git are left as they are and are not part of the
// initial commit.
void EnsureGitRepo(const std::string& path) {
  InitGitLibrary();
  RequireRepoPath(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) throw Unsound(path, "is a symbolic link");
    if (!S_ISDIR(st.st_mode)) throw Unsound(path, "is not a directory");
  } else if (errno != ENOENT) {
    throw ErrnoError("checking " + path, errno);
  } else {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw ErrnoError("creating directory", ec.value());
  }

  RemoveInitLeftovers(path);
  // Uses lstat so that a dangling .git link counts as present and is refused by VerifyOwnRepo,
  // instead of looking like a path without a repository.
  if (::lstat((fs::path(path) / ".git").c_str(), &st) == 0) {
    VerifyOwnRepo(path);
    return;
  }
  if (errno != ENOENT) throw ErrnoError("checking " + path + "/.git", errno);
  ::chmod(path.c_str(), 0755);
  InitInPlace(path);
  logging::Info("Initialized local git repository", {{"path", path}});
}

void AutoInit(const Context& ctx, store::DataStore& ds, const std::string& working_path,
              const std::string& production_path, std::shared_ptr<const Clock> clock) {
  AutoInit(ctx, ds.GitSettings(), working_path, production_path, std::move(clock));
}

// Call this only while no clone is running, since it cannot tell a live clone from an abandoned
// one. Failures of the store do not reach the caller, and a status other than cloning is left
// alone.
void FailInterruptedClone(const Context& ctx, store::GitSettingsStore& settings,
                          std::shared_ptr<const Clock> clock) {
  models::GitSettingsDoc doc;
  try {
    doc = settings.Get(ctx);
  } catch (const std::exception&) {
    // Also the way out when no settings have been stored yet.
    return;
  }
  if (doc.status != kStatusCloning) return;
  doc.status = std::string(kStatusError);
  doc.statusMessage = std::string(kInterruptedCloneMessage);
  doc.updatedAt = clock->Now();
  try {
    settings.Upsert(ctx, doc);
  } catch (const std::exception& e) {
    logging::Error("GitOps: marking the interrupted clone failed", {{"error", e.what()}});
    return;
  }
  logging::Warn("GitOps: a clone was interrupted by a restart; status set to error",
                {{"workingClonePath", doc.workingClonePath},
                 {"productionClonePath", doc.productionClonePath}});
}

void AutoInit(const Context& ctx, store::GitSettingsStore& settings,
              const std::string& working_path, const std::string& production_path,
              std::shared_ptr<const Clock> clock) {
  try {
    models::GitSettingsDoc doc = settings.Get(ctx);
    // A ready status ends the work whatever the repository URL is, and the directories are not
    // checked again.
    if (doc.status == kStatusReady) {
      logging::Debug("GitOps already configured", {{"status", doc.status}});
      return;
    }
    // An external repository is left alone in whatever state it is, a failed clone included.
    if (!doc.repoUrl.empty()) {
      logging::Debug("GitOps has external repo configured, skipping auto-init",
                     {{"repoUrl", RedactURL(doc.repoUrl)}, {"status", doc.status}});
      return;
    }
  } catch (const Error& e) {
    // Missing settings are the normal case on a first start and lead on to the set-up. Other
    // errors stop it, as going on could overwrite settings that merely could not be read.
    if (!e.IsNotFound()) throw;
  }

  // Both paths are checked before either is touched, so a bad production path does not leave a new
  // working repository behind.
  RequireRepoPath(working_path);
  RequireRepoPath(production_path);
  logging::Info("No GitOps configuration found — auto-initializing local repositories",
                {{"workingPath", working_path}, {"productionPath", production_path}});
  // If the second path fails, the first repository stays, and the next attempt accepts it through
  // VerifyOwnRepo.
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
  // Read once, so that both timestamps of the new document are equal.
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
