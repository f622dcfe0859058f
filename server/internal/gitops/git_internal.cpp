/*
 * Wraps libgit2 for the rest of the package: raw handles go straight into owning pointers, and
 * GitError turns a return code into an Error with the secret masked. For commits, StageAll brings
 * the index in line with the working files and returns a tree id, which NothingToCommit compares
 * with HEAD and CreateCommit records. For moving to another commit, ResetHard first tries
 * CheckoutChangedFiles, which writes only the differing files of a clean clone, and falls back to
 * a full hard reset.
 */
#include "server/internal/gitops/git_internal.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/file.h"
#include "common/hash.h"

namespace dovretan::gitops::internal {

namespace {

// The temporary file of an atomic write under way: it is renamed or removed in a moment, and a
// half-written one must never reach a commit.
bool IsAtomicTempPath(std::string_view path) {
  // Only the last component is judged: for "a/b/c" that is "c", and a path without a slash is
  // taken whole.
  size_t slash = path.rfind('/');
  return IsAtomicTempName(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string MaskSecret(std::string text, std::string_view secret) {
  // An empty secret would match at every position and the loop would never end.
  if (secret.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "****");
    // The search goes on behind the mask, so a secret that itself consists of asterisks is not
    // found again in its own replacement.
    pos += 4;
  }
  return text;
}

// Must run right after the failed call, since the message comes from libgit2's last error, which a
// later call may replace. The context is joined on before masking, so a secret inside it is masked
// too. Clears the last error before returning.
Error GitError(int rc, std::string_view context, std::string_view secret) {
  const git_error* last = git_error_last();
  std::string detail = (last != nullptr && last->message != nullptr)
                           ? std::string(last->message)
                           : "libgit2 error " + std::to_string(rc);
  int klass = last != nullptr ? last->klass : GIT_ERROR_NONE;
  std::string text = context.empty() ? detail : std::string(context) + ": " + detail;
  text = MaskSecret(std::move(text), secret);

  Code code = Code::kInternal;
  switch (rc) {
    case GIT_ENOTFOUND:
    case GIT_EUNBORNBRANCH:
      code = Code::kNotFound;
      break;
    case GIT_EEXISTS:
      code = Code::kDuplicate;
      break;
    case GIT_EAUTH:
      code = Code::kUnauthenticated;
      break;
    case GIT_ENONFASTFORWARD:
    case GIT_ECONFLICT:
    case GIT_EMERGECONFLICT:
    case GIT_ELOCKED:
    case GIT_EMODIFIED:
      code = Code::kConflict;
      break;
    case GIT_ECERTIFICATE:
      code = Code::kUnavailable;
      break;
    case GIT_EINVALIDSPEC:
    case GIT_EINVALID:
    case GIT_EAMBIGUOUS:
      code = Code::kInvalidArgument;
      break;
    case GIT_EBAREREPO:
    case GIT_EUNMERGED:
    case GIT_EDIRECTORY:
      code = Code::kFailedPrecondition;
      break;
    default:
      // Codes without a case of their own, such as the general -1, are sorted by the area that
      // reported them: network, HTTP and TLS trouble becomes kUnavailable, a failed system call
      // kIO, the rest stays kInternal.
      if (klass == GIT_ERROR_NET || klass == GIT_ERROR_HTTP || klass == GIT_ERROR_SSL) {
        code = Code::kUnavailable;
      } else if (klass == GIT_ERROR_OS) {
        code = Code::kIO;
      }
  }
  git_error_clear();
  return Error(code, std::move(text));
}

RepoPtr OpenRepo(const std::string& path) {
  if (path.empty()) throw Error::InvalidArgument("repository path required");
  git_repository* raw = nullptr;
  // NO_SEARCH keeps libgit2 from walking up to parent directories; a plain directory inside some
  // other repository would otherwise open that outer one.
  int rc = git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  RepoPtr repo(raw);
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    throw Error::NotFound("repository not found at " + path);
  }
  Check(rc, "");
  // Callers work with files on disk, so a bare repository is refused here, once for all of them.
  if (git_repository_is_bare(repo.get())) {
    throw Error::FailedPrecondition("repository at " + path + " has no working tree");
  }
  return repo;
}

// Accepts only plain components separated by single slashes. "a/b" passes; "/a", "a//b", "a/../b"
// and anything with a backslash or a NUL byte do not.
bool IsSafeRelativePath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  if (rel.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  // The bound includes rel.size() so that a trailing slash is caught: for "a/" the second round
  // starts at 2, finds an empty part and returns false.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string OidHex(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof(buf), &oid);
  return std::string(buf);
}

// Decodes hex pairs up to the first invalid pair into 20 bytes padded with zeros; an abbreviated
// hash therefore names no commit.
git_oid DecodeHash(std::string_view hash) {
  git_oid oid{};
  // Two digits make one byte: "abc1" gives ab c1 followed by 18 zero bytes. An odd last digit is
  // ignored, and so is everything after the 40th digit.
  for (size_t i = 0; i + 1 < hash.size() && i / 2 < GIT_OID_RAWSZ; i += 2) {
    int hi = HexDigitValue(hash[i]);
    int lo = HexDigitValue(hash[i + 1]);
    if (hi < 0 || lo < 0) break;
    oid.id[i / 2] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return oid;
}

CommitPtr LookupCommit(git_repository* repo, const git_oid& oid) {
  git_commit* c = nullptr;
  int rc = git_commit_lookup(&c, repo, &oid);
  CommitPtr commit(c);
  Check(rc, "");
  return commit;
}

TreePtr LookupTree(git_repository* repo, const git_oid& oid) {
  git_tree* t = nullptr;
  int rc = git_tree_lookup(&t, repo, &oid);
  TreePtr tree(t);
  Check(rc, "");
  return tree;
}

// The commit HEAD resolves to. Throws NotFound on a repository without commits.
CommitPtr HeadCommit(git_repository* repo) {
  git_oid oid;
  Check(git_reference_name_to_id(&oid, repo, "HEAD"), "");
  return LookupCommit(repo, oid);
}

TreePtr CommitTree(git_commit* commit) {
  git_tree* t = nullptr;
  int rc = git_commit_tree(&t, commit);
  TreePtr tree(t);
  Check(rc, "");
  return tree;
}

IndexPtr RepoIndex(git_repository* repo) {
  git_index* i = nullptr;
  int rc = git_repository_index(&i, repo);
  IndexPtr index(i);
  Check(rc, "");
  return index;
}

StatusListPtr ComputeStatus(git_repository* repo) {
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Untracked directories are opened up, so each new file gets an entry of its own instead of one
  // for the directory.
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
               GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  git_status_list* l = nullptr;
  int rc = git_status_list_new(&l, repo, &opts);
  StatusListPtr list(l);
  Check(rc, "");
  return list;
}

// Entries that differ between HEAD, index and working files (ignored files left out).
std::vector<StatusEntry> StatusEntries(git_status_list* list) {
  std::vector<StatusEntry> out;
  size_t n = git_status_list_entrycount(list);
  for (size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list, i);
    if (e == nullptr || e->status == GIT_STATUS_CURRENT || (e->status & GIT_STATUS_IGNORED)) {
      continue;
    }
    // A file can differ both between HEAD and index and between index and disk; the path then
    // comes from the second difference, while the status flags still hold both.
    const git_diff_delta* d =
        e->index_to_workdir != nullptr ? e->index_to_workdir : e->head_to_index;
    if (d == nullptr) continue;
    const char* p = d->new_file.path != nullptr ? d->new_file.path : d->old_file.path;
    out.push_back({p != nullptr ? p : "", e->status});
  }
  return out;
}

// Both tests can hold for one file: taken out of the index but still on disk, it is deleted in the
// index and new in the working tree.
bool IsAdded(unsigned int f) { return f & (GIT_STATUS_WT_NEW | GIT_STATUS_INDEX_NEW); }
bool IsDeleted(unsigned int f) { return f & (GIT_STATUS_WT_DELETED | GIT_STATUS_INDEX_DELETED); }

// Stages every change of the working files, deletions included, writes the index to disk and
// returns the id of the resulting tree. No commit is made and HEAD stays where it is.
git_oid StageAll(git_repository* repo, std::string_view context) {
  IndexPtr index = RepoIndex(repo);
  // Index against working files; a file whose stat data matches its entry is not read, one whose
  // stat data changed but content did not gets its entry refreshed (written back below).
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS |
               GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_UPDATE_INDEX;
  git_diff* d = nullptr;
  int rc = git_diff_index_to_workdir(&d, repo, index.get(), &opts);
  DiffPtr diff(d);
  Check(rc, context);
  const size_t n = git_diff_num_deltas(diff.get());
  for (size_t i = 0; i < n; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    switch (delta->status) {
      case GIT_DELTA_DELETED:
        rc = git_index_remove_bypath(index.get(), delta->old_file.path);
        // An entry that is already gone from the index is the wanted result, so GIT_ENOTFOUND is
        // no failure.
        if (rc < 0 && rc != GIT_ENOTFOUND) Check(rc, context);
        break;
      case GIT_DELTA_UNTRACKED:
        // Only untracked temporary files are passed over; a tracked file with such a name is
        // staged like any other.
        if (IsAtomicTempPath(delta->new_file.path)) break;
        [[fallthrough]];
      case GIT_DELTA_ADDED:
      case GIT_DELTA_MODIFIED:
      case GIT_DELTA_TYPECHANGE:
      case GIT_DELTA_CONFLICTED:
        Check(git_index_add_bypath(index.get(), delta->new_file.path), context);
        break;
      default:
        break;
    }
  }
  // A tolerated GIT_ENOTFOUND from above may have left its message behind, which must not turn up
  // in a later error.
  git_error_clear();
  // The tree first: building it fills the index's tree cache, which the write below keeps.
  git_oid tree;
  Check(git_index_write_tree(&tree, index.get()), context);
  Check(git_index_write(index.get()), context);
  return tree;
}

// Returns nullopt when HEAD names a branch without commits; every other failure throws with the
// context.
std::optional<git_oid> HeadTreeId(git_repository* repo, std::string_view context) {
  git_oid head;
  int rc = git_reference_name_to_id(&head, repo, "HEAD");
  if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) {
    git_error_clear();
    return std::nullopt;
  }
  Check(rc, context);
  git_commit* c = nullptr;
  Check(git_commit_lookup(&c, repo, &head), context);
  CommitPtr commit(c);
  // The id belongs to the commit object, so it is copied out before commit is freed on return.
  return *git_commit_tree_id(commit.get());
}

// With a commit at HEAD the trees decide, so removing the last file is still something to commit.
// Without one there is no tree to compare, and only an empty index counts as nothing.
bool NothingToCommit(git_repository* repo, const git_oid& tree, std::string_view context) {
  if (std::optional<git_oid> head = HeadTreeId(repo, context)) return git_oid_equal(&*head, &tree);
  return git_index_entrycount(RepoIndex(repo).get()) == 0;
}

// Commits tree_oid on top of HEAD and moves HEAD's branch to the new commit. Without commits so
// far it makes a root commit. The index is not looked at, so the tree must have been written
// before.
git_oid CreateCommit(git_repository* repo, const git_signature* sig, const std::string& message,
                     const git_oid& tree_oid, std::string_view context) {
  git_tree* t = nullptr;
  Check(git_tree_lookup(&t, repo, &tree_oid), context);
  TreePtr tree(t);

  CommitPtr parent;
  git_oid head_oid;
  int rc = git_reference_name_to_id(&head_oid, repo, "HEAD");
  if (rc == 0) {
    git_commit* c = nullptr;
    Check(git_commit_lookup(&c, repo, &head_oid), context);
    parent.reset(c);
  } else if (rc != GIT_ENOTFOUND && rc != GIT_EUNBORNBRANCH) {
    Check(rc, context);
  } else {
    git_error_clear();
  }
  // For a root commit the array holds a null pointer, which is not read because the count passed
  // below is 0.
  const git_commit* parents[1] = {parent.get()};
  git_oid out;
  Check(git_commit_create(&out, repo, "HEAD", sig, sig, nullptr, message.c_str(), tree.get(),
                          parent ? 1 : 0, parents),
        context);
  return out;
}

namespace {

// Declared ahead because the two functions call each other, one level of directories per round.
void CollectChangedFiles(git_repository* repo, const git_tree* from, const git_tree* to,
                         const std::string& prefix, std::vector<std::string>& out);

// One name present in from (a) and/or to (b).
void CompareEntries(git_repository* repo, const git_tree_entry* a, const git_tree_entry* b,
                    const std::string& prefix, std::vector<std::string>& out) {
  // Equal ids mean equal content, so an unchanged directory is skipped whole without being read.
  // The mode is compared as well, so a file that only became executable is listed.
  if (a != nullptr && b != nullptr && git_oid_equal(git_tree_entry_id(a), git_tree_entry_id(b)) &&
      git_tree_entry_filemode(a) == git_tree_entry_filemode(b)) {
    return;
  }
  const bool a_tree = a != nullptr && git_tree_entry_type(a) == GIT_OBJECT_TREE;
  const bool b_tree = b != nullptr && git_tree_entry_type(b) == GIT_OBJECT_TREE;
  std::string path = prefix + git_tree_entry_name(a != nullptr ? a : b);
  // When a file x gives way to a directory with y in it, this lists "x" and the recursion below
  // adds "x/y". Directories themselves are never listed.
  if ((a != nullptr && !a_tree) || (b != nullptr && !b_tree)) out.push_back(path);
  if (a_tree || b_tree) {
    TreePtr ta = a_tree ? LookupTree(repo, *git_tree_entry_id(a)) : nullptr;
    TreePtr tb = b_tree ? LookupTree(repo, *git_tree_entry_id(b)) : nullptr;
    CollectChangedFiles(repo, ta.get(), tb.get(), path + "/", out);
  }
}

void CollectChangedFiles(git_repository* repo, const git_tree* from, const git_tree* to,
                         const std::string& prefix, std::vector<std::string>& out) {
  // A null tree counts as empty, so with one side null every file of the other is listed.
  const size_t nf = from != nullptr ? git_tree_entrycount(from) : 0;
  for (size_t i = 0; i < nf; ++i) {
    const git_tree_entry* a = git_tree_entry_byindex(from, i);
    const git_tree_entry* b =
        to != nullptr ? git_tree_entry_byname(to, git_tree_entry_name(a)) : nullptr;
    CompareEntries(repo, a, b, prefix, out);
  }
  // The first pass has dealt with all names in from; this one adds only the names missing there,
  // so no name is compared twice.
  const size_t nt = to != nullptr ? git_tree_entrycount(to) : 0;
  for (size_t i = 0; i < nt; ++i) {
    const git_tree_entry* b = git_tree_entry_byindex(to, i);
    if (from == nullptr || git_tree_entry_byname(from, git_tree_entry_name(b)) == nullptr) {
      CompareEntries(repo, nullptr, b, prefix, out);
    }
  }
}

// HEAD's tree when the clone is clean at HEAD: no operation under way, the index equal to HEAD's
// tree and no tracked file changed on disk (one scan that trusts the index's cached stat data).
// nullptr otherwise, also without commits or when the state cannot be read.
TreePtr CleanHeadTree(git_repository* repo) {
  try {
    if (git_repository_state(repo) != GIT_REPOSITORY_STATE_NONE) return nullptr;
    std::optional<git_oid> head_tree = HeadTreeId(repo, "");
    if (!head_tree) return nullptr;
    IndexPtr index = RepoIndex(repo);
    // Checked before the tree is written, since an index with conflicts cannot be written as a
    // tree.
    if (git_index_has_conflicts(index.get())) return nullptr;
    git_oid index_tree;
    Check(git_index_write_tree(&index_tree, index.get()), "");
    if (!git_oid_equal(&index_tree, &*head_tree)) return nullptr;
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    // Untracked files are not asked for, so their presence does not make the clone unclean.
    opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_IGNORE_SUBMODULES | GIT_DIFF_UPDATE_INDEX;
    git_diff* d = nullptr;
    int rc = git_diff_index_to_workdir(&d, repo, index.get(), &opts);
    DiffPtr diff(d);
    Check(rc, "");
    if (git_diff_num_deltas(diff.get()) != 0) return nullptr;
    return LookupTree(repo, *head_tree);
  } catch (const Error&) {
    return nullptr;  // the full checkout reports what is wrong
  }
}

}  // namespace

std::vector<std::string> ChangedFiles(git_repository* repo, const git_tree* from,
                                      const git_tree* to) {
  std::vector<std::string> out;
  CollectChangedFiles(repo, from, to, "", out);
  // The walk puts added files after the others of their directory, so the paths are sorted to give
  // a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

// Returns false, with no file checked out, when the clone is not clean at HEAD and the caller has
// to do a full checkout. After true, index and files match target but HEAD still names the old
// commit. A failing checkout throws.
bool CheckoutChangedFiles(git_repository* repo, git_commit* target, std::string_view context) {
  TreePtr from = CleanHeadTree(repo);
  if (from == nullptr) return false;
  // Clean at HEAD: a forced checkout of just the files that differ gives the same index and
  // files as a full one.
  TreePtr to = CommitTree(target);
  std::vector<std::string> paths = ChangedFiles(repo, from.get(), to.get());
  // This case has to return early: libgit2 takes an empty path list to mean all files.
  if (paths.empty()) {
    Check(git_index_write(RepoIndex(repo).get()), context);  // keeps refreshed stat data
    return true;
  }
  // The pointers lead into the strings of paths, which must stay unchanged until the checkout is
  // done.
  std::vector<char*> raw;
  raw.reserve(paths.size());
  for (auto& p : paths) raw.push_back(p.data());
  git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
  // File names are taken literally; without this flag a name containing "*" would act as a pattern
  // and match other files.
  co.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
  co.paths = {raw.data(), raw.size()};
  // Names the tree the files are known to match, against which the checkout works out its changes.
  co.baseline = from.get();
  Check(git_checkout_tree(repo, reinterpret_cast<git_object*>(target), &co), context);
  return true;
}

// Moves HEAD, index and tracked files to target and discards local changes. The files are written
// before HEAD moves on the quick path, so a checkout that fails there leaves HEAD on its old
// commit.
void ResetHard(git_repository* repo, git_commit* target, std::string_view context) {
  git_object* target_obj = reinterpret_cast<git_object*>(target);
  if (CheckoutChangedFiles(repo, target, context)) {
    // Files and index are target's: only HEAD (its branch, or the detached HEAD) moves.
    Check(git_reset(repo, target_obj, GIT_RESET_SOFT, nullptr), context);
    return;
  }
  // Changed or conflicting files, an operation under way or a HEAD without commits end up here,
  // where the whole tree is checked out by force.
  git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
  co.checkout_strategy = GIT_CHECKOUT_FORCE;
  Check(git_reset(repo, target_obj, GIT_RESET_HARD, &co), context);
}

SignaturePtr MakeSignature(std::string_view name, std::string_view email,
                           std::string_view context) {
  git_signature* s = nullptr;
  // The views need not end in a NUL byte, so they are copied into strings that live until the call
  // is over. The signature carries the current time.
  Check(git_signature_now(&s, std::string(name).c_str(), std::string(email).c_str()), context);
  return SignaturePtr(s);
}

}  // namespace dovretan::gitops::internal
