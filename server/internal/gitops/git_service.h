// Git operations on the local repositories that hold the GitOps tree (libgit2 underneath).
//
// The server keeps two clones of the tree: the working clone, where edits land as staged YAML
// files, and the production clone, from which collector configuration is generated. GitService
// performs every git operation on them: status, staging, commits, history, diffs, push, pull,
// checkout, resets, clones and the local sync between the two clones.
//
// Repositories are addressed by the path of their working tree (the ".git" directory directly
// below it; parent directories are never searched). No repository is kept open between calls.
//
// Thread-safety: GitService is safe for concurrent use. Operations marked "locked" take the
// repository's lock from the RepoLocks given at construction (repo_locks.h: one lock per path
// text, shared with the working-tree services over the same repository), so operations on the
// same path run one after another and operations on different paths run in parallel.
//
// Failures throw dovretan::Error. Library errors keep a code: kNotFound (missing object, ref or
// repository), kUnauthenticated (credentials refused), kConflict (non-fast-forward, rejected
// push), kInvalidArgument (bad input), kFailedPrecondition (state does not allow the operation),
// kUnavailable (network), kIO, kInternal. Access tokens never appear in error texts or logs.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "server/internal/gitops/repo_locks.h"

namespace dovretan::gitops {

// Initialises libgit2 once for the process and points it at the system's certificate
// locations (CA bundle file and directory). Safe to call any number of times from any thread;
// NewGitService calls it. Throws Internal when libgit2 cannot be initialised.
void InitGitLibrary();

// One changed file of the working tree. `status` is "added", "modified" or "deleted".
struct FileStatus {
  std::string path;  // relative to the repository, "/" as separator
  std::string status;
};

// The working-tree status.
struct StatusResult {
  int changedFiles = 0;                          // number of entries in files
  std::optional<std::vector<FileStatus>> files;  // nullopt (JSON null) when nothing changed
  bool isClean = true;
  std::string branch;  // "main", "HEAD" when detached, "" without commits
};

// One history entry.
struct CommitInfo {
  std::string sha;       // 40 lowercase hex characters
  std::string shortSha;  // first 8 characters of sha
  std::string message;   // trimmed of leading and trailing white space
  std::string author;
  std::string email;
  Time date;                  // author time (UTC instant)
  int dateOffsetMinutes = 0;  // the commit's own offset from UTC; JSON shows date in it
};

// JSON forms used by the configuration-as-code API. CommitInfo.date is an RFC 3339 text in the
// commit's own offset ("2025-03-01T12:15:30+02:00", "Z" for UTC).
void to_json(nlohmann::json& j, const FileStatus& s);
void to_json(nlohmann::json& j, const StatusResult& s);
void to_json(nlohmann::json& j, const CommitInfo& c);
void to_json(nlohmann::ordered_json& j, const FileStatus& s);
void to_json(nlohmann::ordered_json& j, const StatusResult& s);
void to_json(nlohmann::ordered_json& j, const CommitInfo& c);

// HTTP basic credentials handed to every exchange with a remote.
struct BasicAuth {
  std::string username;
  std::string password;
};

// Credentials for a remote: none for an empty token; otherwise the token as password and the
// user name "x-access-token" when the URL's host contains "github.com", else "oauth2" (also for
// an unparsable URL).
std::optional<BasicAuth> BuildAuth(std::string_view remote_url, std::string_view token);

// Returns url with any user name and password removed (for logs and messages).
std::string RedactURL(std::string_view url);

struct GitServiceOptions {
  // Allows file:// and local-path remotes (tests, air-gapped set-ups). Off: only https remotes,
  // or http remotes used without a token.
  bool allowLocalRemotes = false;
};

class GitService {
 public:
  // locks: the repository locks shared with the tree services; nullptr gives the service a set
  // of its own.
  explicit GitService(GitServiceOptions options = {}, std::shared_ptr<RepoLocks> locks = nullptr);
  GitService(const GitService&) = delete;
  GitService& operator=(const GitService&) = delete;

  // Checks a remote URL against the remote rules: "https://", or "http://" only without a token;
  // "file://" and local paths only when allowLocalRemotes; no password inside the URL; nothing
  // else (ssh, git://). Throws InvalidArgument naming the rule (never the token).
  void ValidateRemoteURL(std::string_view url, std::string_view token) const;

  // Locked. The status of every path that differs between HEAD and the index or between the
  // index and the working files (ignored files left out).
  StatusResult GetStatus(const std::string& repo_path);

  // Locked. Stages every change below the tree's root and commits it. author is
  // "Name <email>", "Name" (default e-mail) or "" (default identity). Returns the 40-hex hash.
  // Throws FailedPrecondition "nothing to commit" when nothing differs from HEAD.
  std::string Commit(const std::string& repo_path, const std::string& message,
                     const std::string& author);

  // Locked. Up to limit history entries from HEAD, newest first (depth first, first parents
  // first, each commit once). limit <= 0 gives an empty list. Fails on a repository without
  // commits.
  std::vector<CommitInfo> Log(const std::string& repo_path, int limit);

  // Not locked. The 40-hex hash of the commit HEAD resolves to. Fails without commits.
  std::string GetHeadSHA(const std::string& repo_path);

  // Locked. Uncommitted changes of the working files against HEAD as text: per changed path
  // (ascending byte order; only the exact path when file is not empty) a "diff --git" header,
  // "---"/"+++" lines and unified hunks with 3 lines of context.
  std::string GetDiff(const std::string& repo_path, const std::string& file);

  // Locked. The patch of one commit against its first parent (git patch format); for a root
  // commit one "+++ <path>" line per file. Throws NotFound "commit not found: ..." for an
  // unknown or abbreviated hash.
  std::string GetCommitDiff(const std::string& repo_path, const std::string& hash);

  // Locked (so staging never races a commit or the local sync's auto-commit of the same
  // repository; the tree writers call it after each write or removal, never while holding a
  // git lock). Stages rel_path: a
  // present file is staged with its content; a present directory has every file below it
  // staged (additions, changes and removals); a path that no longer exists on disk is removed
  // from the index (for a former directory, every entry below it). Throws InvalidArgument for
  // empty arguments or a path that is absolute or has a ".." element.
  void StagePath(const std::string& repo_path, const std::string& rel_path);

  // Locks the destination, then the source. Commits pending changes of the source ("dovretan
  // local-sync auto-commit"), fetches the source's branches into the destination through a
  // transient in-memory remote (nothing is written to the destination's configuration; its
  // remote-tracking references are removed on every way out) and hard-resets the destination
  // (its branch, or its detached HEAD) to the source's HEAD commit. A destination clean at its
  // HEAD gets only the files that differ written; any other gets every file checked out again.
  // Throws InvalidArgument for empty or equal paths.
  void LocalSync(const std::string& src_path, const std::string& dst_path);

  // Locked. Pushes every local branch to the branch of the same name on "origin" (no forced
  // update). A rejected reference is an error (Conflict); a repository without "origin" is
  // FailedPrecondition; a refused token is Unauthenticated (offered once, never retried).
  void Push(const std::string& repo_path, const std::string& token);

  // Locked. Fetches the branch from "origin" and fast-forwards the local branch, index and
  // working files to refs/remotes/origin/<branch>. A detached HEAD (left by Checkout) is
  // re-attached to the branch. branch "" means: the current branch, or when detached the branch
  // the clone tracks. A local branch that has diverged is a Conflict; one that is ahead stays.
  // Local changes are discarded (a clone clean at HEAD gets only the files that differ written).
  void Pull(const std::string& repo_path, const std::string& token, const std::string& branch = "");

  // Locked. Forced checkout of a commit: HEAD is detached at it and the index and working files
  // become its tree, local changes discarded. Throws NotFound for an unknown commit.
  void Checkout(const std::string& repo_path, const std::string& hash);

  // Locked. Restores one file from HEAD (deletes it when HEAD lacks it; deleting a missing file
  // fails with NotFound). The index is not changed. Throws InvalidArgument for an absolute path
  // or one with a ".." element.
  void ResetFile(const std::string& repo_path, const std::string& file);

  // Locked. Hard reset to HEAD: index and working files become HEAD's tree.
  void ResetAll(const std::string& repo_path);

  // Locked (target). Clones only refs/heads/<branch> of url into target_path with remote
  // "origin", core.symlinks=false and the default author as the clone's user identity.
  // target_path must be absolute and not "/"; branch must be a valid branch name; url must pass
  // ValidateRemoteURL. A non-empty target that is not a clone is refused (FailedPrecondition)
  // and left untouched; an existing clone fails ("cloning: ..."). A failed clone leaves no
  // partial repository behind.
  void CloneRepo(const std::string& url, const std::string& branch, const std::string& target_path,
                 const std::string& token);

  // Lists the references a remote offers (connection test). url must pass ValidateRemoteURL.
  std::vector<std::string> ListRemoteRefs(const std::string& url, const std::string& token);

  // Built-in identities.
  static constexpr std::string_view kDefaultAuthorName = "Dovretan";
  static constexpr std::string_view kDefaultAuthorEmail = "gitops@dovretan.local";
  static constexpr std::string_view kAutoCommitName = "Dovretan Auto-Commit";
  static constexpr std::string_view kAutoCommitEmail = "auto-commit@dovretan.local";

 private:
  void CommitPendingNoLock(const std::string& repo_path, const std::string& message);

  const GitServiceOptions options_;
  const std::shared_ptr<RepoLocks> locks_;
};

// Builds the shared git service. Calls InitGitLibrary.
std::shared_ptr<GitService> NewGitService(GitServiceOptions options = {},
                                          std::shared_ptr<RepoLocks> locks = nullptr);

}  // namespace dovretan::gitops
