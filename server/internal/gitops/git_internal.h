// libgit2 plumbing shared by the git service and the automatic initialisation: owning pointers
// for libgit2 objects, translation of libgit2 errors into dovretan::Error, and small file
// helpers. Internal to the gitops package.
#pragma once

#include <git2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace dovretan::gitops::internal {

template <auto Free>
struct GitFree {
  template <typename T>
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

using RepoPtr = std::unique_ptr<git_repository, GitFree<git_repository_free>>;
using IndexPtr = std::unique_ptr<git_index, GitFree<git_index_free>>;
using CommitPtr = std::unique_ptr<git_commit, GitFree<git_commit_free>>;
using TreePtr = std::unique_ptr<git_tree, GitFree<git_tree_free>>;
using TreeEntryPtr = std::unique_ptr<git_tree_entry, GitFree<git_tree_entry_free>>;
using BlobPtr = std::unique_ptr<git_blob, GitFree<git_blob_free>>;
using ReferencePtr = std::unique_ptr<git_reference, GitFree<git_reference_free>>;
using RemotePtr = std::unique_ptr<git_remote, GitFree<git_remote_free>>;
using SignaturePtr = std::unique_ptr<git_signature, GitFree<git_signature_free>>;
using StatusListPtr = std::unique_ptr<git_status_list, GitFree<git_status_list_free>>;
using DiffPtr = std::unique_ptr<git_diff, GitFree<git_diff_free>>;
using ConfigPtr = std::unique_ptr<git_config, GitFree<git_config_free>>;
using ObjectPtr = std::unique_ptr<git_object, GitFree<git_object_free>>;
using BranchIteratorPtr = std::unique_ptr<git_branch_iterator, GitFree<git_branch_iterator_free>>;

// Owns a git_buf.
struct Buf {
  git_buf buf = GIT_BUF_INIT;
  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { git_buf_dispose(&buf); }
  std::string str() const { return buf.ptr ? std::string(buf.ptr, buf.size) : std::string(); }
};

// Maps a libgit2 return code (and its last error) to an Error: "<context>: <library message>"
// (just the message when context is empty). Every occurrence of secret is masked.
// Codes: ENOTFOUND/EUNBORNBRANCH -> kNotFound, EEXISTS -> kDuplicate, EAUTH -> kUnauthenticated,
// ENONFASTFORWARD/ECONFLICT/EMERGECONFLICT/ELOCKED -> kConflict, ECERTIFICATE and network
// errors -> kUnavailable, OS errors -> kIO, everything else kInternal.
Error GitError(int rc, std::string_view context, std::string_view secret = {});

// Throws GitError when rc < 0.
inline void Check(int rc, std::string_view context, std::string_view secret = {}) {
  if (rc < 0) throw GitError(rc, context, secret);
}

// Replaces every occurrence of secret in text with "****" (nothing when secret is empty).
std::string MaskSecret(std::string text, std::string_view secret);

// Opens the repository whose working tree is path (".git" directly below it; parents are never
// searched). Throws NotFound when there is none, FailedPrecondition for a bare repository.
RepoPtr OpenRepo(const std::string& path);

// True when rel is a relative path without "..", "." or empty elements and without a NUL.
bool IsSafeRelativePath(std::string_view rel);

// ---- repository plumbing shared by the git service's files ----

// The 40 lowercase hex characters of oid.
std::string OidHex(const git_oid& oid);

// Decodes hex pairs up to the first invalid pair into 20 bytes padded with zeros; an
// abbreviated hash therefore names no commit.
git_oid DecodeHash(std::string_view hash);

// Look-ups that throw GitError (NotFound for a missing object; HeadCommit also on a repository
// without commits).
CommitPtr LookupCommit(git_repository* repo, const git_oid& oid);
TreePtr LookupTree(git_repository* repo, const git_oid& oid);
CommitPtr HeadCommit(git_repository* repo);
TreePtr CommitTree(git_commit* commit);
IndexPtr RepoIndex(git_repository* repo);

// The status of HEAD, index and working files (untracked files included, submodules not).
StatusListPtr ComputeStatus(git_repository* repo);

struct StatusEntry {
  std::string path;
  unsigned int flags = 0;  // git_status_t bits
};

// Entries that differ between HEAD, index and working files (ignored files left out).
std::vector<StatusEntry> StatusEntries(git_status_list* list);
bool IsAdded(unsigned int flags);
bool IsDeleted(unsigned int flags);

// Stages every change below the tree's root (additions, changes, removals), leaving out ignored
// files and the temporary files of atomic writes under way (IsAtomicTempName). One scan of the
// working files against the index finds the changes; files whose cached stat data in the index
// still matches are not read. The index is written back with refreshed stat data and a complete
// tree cache, so the next scan and tree build stay cheap. Returns the id of the tree the index
// now holds (written to the object database).
git_oid StageAll(git_repository* repo, std::string_view context);

// The id of HEAD's tree; nullopt on an unborn branch.
std::optional<git_oid> HeadTreeId(git_repository* repo, std::string_view context);

// True when the index holds nothing to commit: its tree is HEAD's tree, or on an unborn branch
// the index is empty. tree is what StageAll returned.
bool NothingToCommit(git_repository* repo, const git_oid& tree, std::string_view context);

// Commits tree on top of HEAD (no parent on an unborn branch) and moves HEAD's branch to the
// new commit. Returns the new hash.
git_oid CreateCommit(git_repository* repo, const git_signature* sig, const std::string& message,
                     const git_oid& tree, std::string_view context);

// The paths of every file (blob or submodule entry) that differs between the trees from and to
// (nullptr is the empty tree): added, removed, changed in content or mode. Subtrees with the same
// id on both sides are skipped without being read. Paths use "/" and are sorted.
std::vector<std::string> ChangedFiles(git_repository* repo, const git_tree* from,
                                      const git_tree* to);

// When the clone is clean at its HEAD (index equal to HEAD's tree, no tracked file changed on
// disk, no merge or other operation under way), checks out target's tree by writing only the
// files that differ between the two trees (forced: the index and tracked files become target's
// tree, untracked files stay; HEAD does not move) and returns true. Otherwise does nothing and
// returns false: the caller checks out every file.
bool CheckoutChangedFiles(git_repository* repo, git_commit* target, std::string_view context);

// Hard reset of the repository (its branch, or its detached HEAD) to target: HEAD moves there,
// and the index and tracked working files become target's tree (untracked files stay). Only the
// files that differ are written when CheckoutChangedFiles can; otherwise every file is checked
// out again.
void ResetHard(git_repository* repo, git_commit* target, std::string_view context);

// A signature with the current time.
SignaturePtr MakeSignature(std::string_view name, std::string_view email, std::string_view context);

}  // namespace dovretan::gitops::internal
