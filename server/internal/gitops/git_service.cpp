// GitService core: library set-up, locks, status, staging, commits, history, checkout and
// resets. Diffs live in git_service_diff.cpp, exchanges with remotes (push, pull, clone, local
// sync) in git_service_remote.cpp.
#include "server/internal/gitops/git_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/strings.h"
#include "server/internal/gitops/git_internal.h"
#include "server/internal/gitops/yaml_file.h"
#include "server/internal/logging/logging.h"

namespace dovretan::gitops {

using namespace internal;  // NOLINT(build/namespaces): package-internal helpers

namespace fs = std::filesystem;

namespace {

// Any failure of the HEAD look-up, an unborn branch being the usual one, gives an empty name
// instead of an error, so a repository without commits still gets a status. The stale libgit2
// error is cleared so that it cannot surface in a later message.
std::string ShortBranch(git_repository* repo) {
  git_reference* r = nullptr;
  int rc = git_repository_head(&r, repo);
  ReferencePtr head(r);
  if (rc < 0) {
    git_error_clear();
    return {};
  }
  if (git_repository_head_detached(repo) == 1) return "HEAD";
  const char* s = git_reference_shorthand(head.get());
  return s != nullptr ? s : "";
}

// The converters are templates over the JSON type, so one body serves both nlohmann::json and
// ordered_json and the two forms cannot drift apart. In ordered_json the keys come out in the
// order they are assigned here.
void ToJsonImpl(auto& j, const FileStatus& s) { j = {{"path", s.path}, {"status", s.status}}; }

void ToJsonImpl(auto& j, const StatusResult& s) {
  using J = std::decay_t<decltype(j)>;
  // Starts as JSON null and becomes an array when the list is present, which keeps "nothing
  // changed" distinct from an empty array for API clients.
  J files = nullptr;
  if (s.files) {
    files = J::array();
    for (const auto& f : *s.files) {
      J fj;
      ToJsonImpl(fj, f);
      files.push_back(std::move(fj));
    }
  }
  j = J::object();
  j["changedFiles"] = s.changedFiles;
  j["files"] = std::move(files);
  j["isClean"] = s.isClean;
  j["branch"] = s.branch;
}

void ToJsonImpl(auto& j, const CommitInfo& c) {
  using J = std::decay_t<decltype(j)>;
  j = J::object();
  j["sha"] = c.sha;
  j["shortSha"] = c.shortSha;
  j["message"] = c.message;
  j["author"] = c.author;
  j["email"] = c.email;
  // The instant is stored in UTC and shown in the commit's own offset: with dateOffsetMinutes 120,
  // 10:15:30 UTC is written as 12:15:30+02:00.
  j["date"] = c.date.RFC3339In(c.dateOffsetMinutes);
}

}  // namespace

// These overloads must stay in the namespace of the types, because nlohmann finds to_json by
// argument-dependent look-up.
void to_json(nlohmann::json& j, const FileStatus& s) { ToJsonImpl(j, s); }
void to_json(nlohmann::json& j, const StatusResult& s) { ToJsonImpl(j, s); }
void to_json(nlohmann::json& j, const CommitInfo& c) { ToJsonImpl(j, c); }
void to_json(nlohmann::ordered_json& j, const FileStatus& s) { ToJsonImpl(j, s); }
void to_json(nlohmann::ordered_json& j, const StatusResult& s) { ToJsonImpl(j, s); }
void to_json(nlohmann::ordered_json& j, const CommitInfo& c) { ToJsonImpl(j, c); }

void InitGitLibrary() {
  static std::once_flag once;
  // When the callable throws, call_once leaves the flag unset, so a later call tries the
  // initialisation again. Other threads wait here until the first one has finished.
  std::call_once(once, [] {
    if (git_libgit2_init() < 0) {
      throw Error::Internal("initialising libgit2 failed");
    }
    // Certificate locations for HTTPS remotes: the environment's choice, else the first system
    // bundle and directory present.
    std::string file;
    std::string dir;
    // A variable that is set but empty counts as unset and falls through to the system locations
    // below. File and directory are chosen independently, so one may come from the environment and
    // the other from the system.
    if (const char* e = std::getenv("SSL_CERT_FILE"); e != nullptr && *e != '\0') file = e;
    if (const char* e = std::getenv("SSL_CERT_DIR"); e != nullptr && *e != '\0') dir = e;
    if (file.empty()) {
      for (const char* c : {"/etc/ssl/certs/ca-certificates.crt",
                            "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"}) {
        if (::access(c, R_OK) == 0) {
          file = c;
          break;
        }
      }
    }
    if (dir.empty() && ::access("/etc/ssl/certs", R_OK) == 0) dir = "/etc/ssl/certs";
    if (!file.empty() || !dir.empty()) {
      // libgit2 takes a null for a location that is not given but rejects two nulls, hence the
      // outer condition. A failure is logged and not thrown, since local repository work does not
      // depend on certificates.
      if (git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, file.empty() ? nullptr : file.c_str(),
                           dir.empty() ? nullptr : dir.c_str()) < 0) {
        logging::Warn("Could not set git certificate locations",
                      {{"file", file}, {"dir", dir}, {"error", GitError(-1, "").message()}});
      }
    } else {
      logging::Warn("No system certificate bundle found for git over HTTPS");
    }
  });
}

// Without shared locks the service makes its own set, which does not order its work against
// services holding a different set. libgit2 is initialised here, before any method can open a
// repository.
GitService::GitService(GitServiceOptions options, std::shared_ptr<RepoLocks> locks)
    : options_(options), locks_(locks ? std::move(locks) : std::make_shared<RepoLocks>()) {
  InitGitLibrary();
}

std::shared_ptr<GitService> NewGitService(GitServiceOptions options,
                                          std::shared_ptr<RepoLocks> locks) {
  return std::make_shared<GitService>(options, std::move(locks));
}

StatusResult GitService::GetStatus(const std::string& repo_path) {
  std::lock_guard lock(locks_->For(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  StatusListPtr list = ComputeStatus(repo.get());
  StatusResult out;
  std::vector<FileStatus> files;
  for (const auto& e : StatusEntries(list.get())) {
    // The order of the tests decides for entries with several flags: one that passes both tests is
    // reported as added. Whatever passes neither, such as a type change, is reported as modified.
    std::string status = IsAdded(e.flags) ? "added" : IsDeleted(e.flags) ? "deleted" : "modified";
    files.push_back({e.path, std::move(status)});
  }
  // The count and the clean flag are taken before the vector is moved into the result.
  out.changedFiles = static_cast<int>(files.size());
  out.isClean = files.empty();
  if (!files.empty()) out.files = std::move(files);
  out.branch = ShortBranch(repo.get());
  return out;
}

std::string GitService::Commit(const std::string& repo_path, const std::string& message,
                               const std::string& author) {
  std::lock_guard lock(locks_->For(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  // Staging comes first because the tree it returns is both what is compared with HEAD and what is
  // committed. If a later step throws, the changes remain staged.
  const git_oid tree = StageAll(repo.get(), "staging");
  if (NothingToCommit(repo.get(), tree, "status")) {
    throw Error::FailedPrecondition("nothing to commit");
  }

  std::string name(kDefaultAuthorName);
  std::string email(kDefaultAuthorEmail);
  if (!author.empty()) {
    // Splits at the first " <". For "Name <mail>" that is position 4: the name is the first 4
    // characters, the address starts at 6 as "mail>" and loses its closing bracket. Without " <"
    // the whole text is the name and the default address stays.
    size_t lt = author.find(" <");
    if (lt == std::string::npos) {
      name = author;
    } else {
      name = author.substr(0, lt);
      email = author.substr(lt + 2);
      if (!email.empty() && email.back() == '>') email.pop_back();
    }
  }
  SignaturePtr sig = MakeSignature(name, email, "committing");
  git_oid oid = CreateCommit(repo.get(), sig.get(), message, tree, "committing");
  std::string sha = OidHex(oid);
  logging::Info("Commit created", {{"sha", sha.substr(0, 8)}, {"message", message}});
  return sha;
}

// Takes no lock itself: the caller must hold the repository's lock across the call, or another
// operation could change the index between staging and commit. Unlike Commit, it returns quietly
// when nothing is pending.
void GitService::CommitPendingNoLock(const std::string& repo_path, const std::string& message) {
  RepoPtr repo;
  try {
    repo = OpenRepo(repo_path);
  } catch (const Error& e) {
    throw e.Wrap("open");
  }
  // One scan of the working files stages everything; the tree the index then holds tells
  // whether anything differs from HEAD.
  const git_oid tree = StageAll(repo.get(), "add");
  if (NothingToCommit(repo.get(), tree, "status")) return;
  // The count serves the log entry alone. It has to be taken before the commit, because afterwards
  // HEAD's tree equals the new tree and the difference would be empty.
  size_t pending = 0;
  {
    std::optional<git_oid> head = HeadTreeId(repo.get(), "status");
    // On an unborn branch the null tree stands for the empty tree, so every file of the new tree
    // is counted.
    TreePtr head_tree = head ? LookupTree(repo.get(), *head) : nullptr;
    TreePtr new_tree = LookupTree(repo.get(), tree);
    pending = ChangedFiles(repo.get(), head_tree.get(), new_tree.get()).size();
  }
  SignaturePtr sig = MakeSignature(kAutoCommitName, kAutoCommitEmail, "commit");
  CreateCommit(repo.get(), sig.get(), message, tree, "commit");
  logging::Info("Auto-committed pending working-tree changes",
                {{"path", repo_path}, {"files", pending}});
}

std::vector<CommitInfo> GitService::Log(const std::string& repo_path, int limit) {
  std::lock_guard lock(locks_->For(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  git_oid head;
  // HEAD is resolved before limit is looked at, so a repository without commits fails even when
  // limit is 0.
  Check(git_reference_name_to_id(&head, repo.get(), "HEAD"), "");
  std::vector<CommitInfo> out;
  if (limit <= 0) return out;

  // Depth first from HEAD, first parents first, each commit once.
  std::vector<git_oid> stack{head};
  std::set<std::string> seen;
  while (!stack.empty() && out.size() < static_cast<size_t>(limit)) {
    git_oid oid = stack.back();
    stack.pop_back();
    std::string sha = OidHex(oid);
    // A commit is marked when it is popped, not when it is pushed, so one reachable through
    // several children can be on the stack more than once. The later copies are dropped here and
    // do not count towards limit.
    if (!seen.insert(sha).second) continue;
    CommitPtr c = LookupCommit(repo.get(), oid);
    // The signature and its strings belong to the commit object, so they are copied into info
    // while c is alive.
    const git_signature* a = git_commit_author(c.get());
    CommitInfo info;
    info.sha = sha;
    info.shortSha = sha.substr(0, 8);
    info.message =
        std::string(TrimSpace(git_commit_message(c.get()) ? git_commit_message(c.get()) : ""));
    info.author = a && a->name ? a->name : "";
    info.email = a && a->email ? a->email : "";
    if (a != nullptr) {
      info.date = Time::FromUnix(a->when.time);
      info.dateOffsetMinutes = a->when.offset;
    }
    out.push_back(std::move(info));
    unsigned int n = git_commit_parentcount(c.get());
    // Parents are pushed last to first so that the first one is popped next. For a merge with
    // parents A and B, B is pushed, then A; A's history is walked before B is reached. The order
    // therefore follows the graph, not the commit dates.
    for (unsigned int i = n; i > 0; --i) {
      const git_oid* p = git_commit_parent_id(c.get(), i - 1);
      if (p != nullptr) stack.push_back(*p);
    }
  }
  return out;
}

std::string GitService::GetHeadSHA(const std::string& repo_path) {
  RepoPtr repo = OpenRepo(repo_path);
  git_oid oid;
  Check(git_reference_name_to_id(&oid, repo.get(), "HEAD"), "");
  return OidHex(oid);
}

void GitService::StagePath(const std::string& repo_path, const std::string& rel_path) {
  if (repo_path.empty() || rel_path.empty()) {
    throw Error::InvalidArgument("StagePath: repoPath and relPath required");
  }
  if (!IsSafeRelativePath(rel_path)) {
    throw Error::InvalidArgument("StagePath: path " + GoQuote(rel_path) +
                                 " must be relative and stay inside the repository");
  }
  std::lock_guard lock(locks_->For(repo_path));
  RepoPtr repo;
  try {
    repo = OpenRepo(repo_path);
  } catch (const Error& e) {
    throw e.Wrap("open");
  }
  std::string context = "add " + GoQuote(rel_path);
  IndexPtr index = RepoIndex(repo.get());
  struct stat st {};
  std::string full = (fs::path(repo_path) / rel_path).string();
  // lstat looks at the path itself, so a symbolic link is staged as a link, even when its target
  // is missing or is a directory.
  if (::lstat(full.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      // The path array borrows rel_path's characters and must not be disposed. With pathspec
      // matching disabled, add_all takes characters such as "*" or "[" in the directory name
      // literally.
      git_strarray spec{};
      char* paths[1] = {const_cast<char*>(rel_path.c_str())};
      spec.strings = paths;
      spec.count = 1;
      Check(git_index_add_all(index.get(), &spec, GIT_INDEX_ADD_DISABLE_PATHSPEC_MATCH, nullptr,
                              nullptr),
            context);
      // Goes over the entries already in the index and drops those whose files are gone from disk.
      Check(git_index_update_all(index.get(), &spec, nullptr, nullptr), context);
    } else {
      // Adding by exact path does not consult the ignore rules, so an ignored file named directly
      // is staged, whereas the directory case above skips ignored files.
      Check(git_index_add_bypath(index.get(), rel_path.c_str()), context);
    }
  } else if (errno == ENOENT || errno == ENOTDIR) {
    // The disk no longer tells whether the path was a file or a directory, so both removals are
    // tried. Finding nothing is accepted, which makes staging an already removed path harmless to
    // repeat.
    int rc = git_index_remove_bypath(index.get(), rel_path.c_str());
    if (rc < 0 && rc != GIT_ENOTFOUND) Check(rc, context);
    rc = git_index_remove_directory(index.get(), rel_path.c_str(), 0);
    if (rc < 0 && rc != GIT_ENOTFOUND) Check(rc, context);
    git_error_clear();
  } else {
    throw ErrnoError(context, errno);
  }
  // Until this write the changes exist in memory alone, so an error in an earlier step leaves the
  // index file as it was.
  Check(git_index_write(index.get()), context);
}

void GitService::Checkout(const std::string& repo_path, const std::string& hash) {
  std::lock_guard lock(locks_->For(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  git_oid oid = DecodeHash(hash);
  // Looking the commit up first means an unknown hash fails before any working file is touched.
  CommitPtr commit = LookupCommit(repo.get(), oid);
  git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
  co.checkout_strategy = GIT_CHECKOUT_FORCE;
  // Files and index are changed before HEAD moves, so when the checkout fails HEAD still names the
  // previous commit. The cast relies on libgit2 letting a commit be used as a generic object.
  Check(git_checkout_tree(repo.get(), reinterpret_cast<git_object*>(commit.get()), &co), "");
  Check(git_repository_set_head_detached(repo.get(), &oid), "");
}

void GitService::ResetFile(const std::string& repo_path, const std::string& file) {
  if (file.empty() || !IsSafeRelativePath(file)) {
    throw Error::InvalidArgument("file path " + GoQuote(file) +
                                 " must be relative and stay inside the repository");
  }
  std::lock_guard lock(locks_->For(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  CommitPtr head = HeadCommit(repo.get());
  TreePtr tree = CommitTree(head.get());
  std::string full = (fs::path(repo_path) / file).string();

  git_tree_entry* e = nullptr;
  int rc = git_tree_entry_bypath(&e, tree.get(), file.c_str());
  TreeEntryPtr entry(e);
  if (rc == 0) {
    // Directories and submodule entries are refused, since there is no single content to restore.
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) {
      throw Error::InvalidArgument(GoQuote(file) + " is not a file");
    }
    // The blob's bytes are written as stored, without the line-ending conversion or other filters
    // a checkout would apply.
    git_blob* b = nullptr;
    Check(git_blob_lookup(&b, repo.get(), git_tree_entry_id(entry.get())), "");
    BlobPtr blob(b);
    // Missing parent directories are created; no link inside the tree is followed.
    WriteFileAtomic(repo_path, file,
                    std::string_view(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                     static_cast<size_t>(git_blob_rawsize(blob.get()))));
    return;
  }
  // Only a definite "not in HEAD" may lead to the deletion below. Any other look-up error has to
  // throw here, or a failed read of the object database would delete the user's file.
  if (rc != GIT_ENOTFOUND) Check(rc, "");
  git_error_clear();
  if (::unlink(full.c_str()) != 0) throw ErrnoError("removing " + file, errno);
}

void GitService::ResetAll(const std::string& repo_path) {
  std::lock_guard lock(locks_->For(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  CommitPtr head = HeadCommit(repo.get());
  git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
  co.checkout_strategy = GIT_CHECKOUT_FORCE;
  // The target is the commit HEAD already names, so the branch does not move; the reset acts on
  // the index and the working files. Untracked files are kept, as the forced strategy does not ask
  // for their removal.
  Check(git_reset(repo.get(), reinterpret_cast<git_object*>(head.get()), GIT_RESET_HARD, &co), "");
}

}  // namespace dovretan::gitops
