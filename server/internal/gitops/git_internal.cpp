#include "server/internal/gitops/git_internal.h"

#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/file.h"
#include "common/hash.h"

namespace dovretan::gitops::internal {

namespace {

// Leaves out the temporary file of an atomic write under way: it is renamed or removed in a
// moment, and a half-written one must never reach a commit.
int SkipAtomicTemp(const char* path, const char* /*matched_pathspec*/, void* /*payload*/) {
  std::string_view p(path);
  size_t slash = p.rfind('/');
  return IsAtomicTempName(slash == std::string_view::npos ? p : p.substr(slash + 1)) ? 1 : 0;
}

}  // namespace

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "****");
    pos += 4;
  }
  return text;
}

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
  int rc = git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  RepoPtr repo(raw);
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    throw Error::NotFound("repository not found at " + path);
  }
  Check(rc, "");
  if (git_repository_is_bare(repo.get())) {
    throw Error::FailedPrecondition("repository at " + path + " has no working tree");
  }
  return repo;
}

bool IsSafeRelativePath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  if (rel.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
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
    const git_diff_delta* d =
        e->index_to_workdir != nullptr ? e->index_to_workdir : e->head_to_index;
    if (d == nullptr) continue;
    const char* p = d->new_file.path != nullptr ? d->new_file.path : d->old_file.path;
    out.push_back({p != nullptr ? p : "", e->status});
  }
  return out;
}

bool IsAdded(unsigned int f) { return f & (GIT_STATUS_WT_NEW | GIT_STATUS_INDEX_NEW); }
bool IsDeleted(unsigned int f) { return f & (GIT_STATUS_WT_DELETED | GIT_STATUS_INDEX_DELETED); }

// Stages every change below the tree's root (additions, changes, removals).
void StageAll(git_repository* repo, std::string_view context) {
  IndexPtr index = RepoIndex(repo);
  Check(git_index_add_all(index.get(), nullptr, GIT_INDEX_ADD_DEFAULT, SkipAtomicTemp, nullptr),
        context);
  Check(git_index_update_all(index.get(), nullptr, nullptr, nullptr), context);
  Check(git_index_write(index.get()), context);
}

size_t StagedChangeCount(git_repository* repo, std::string_view context) {
  IndexPtr index = RepoIndex(repo);
  TreePtr head_tree;
  git_oid head;
  int rc = git_reference_name_to_id(&head, repo, "HEAD");
  if (rc == 0) {
    head_tree = CommitTree(LookupCommit(repo, head).get());
  } else if (rc != GIT_ENOTFOUND && rc != GIT_EUNBORNBRANCH) {
    Check(rc, context);
  } else {
    git_error_clear();
  }
  git_diff* d = nullptr;
  rc = git_diff_tree_to_index(&d, repo, head_tree.get(), index.get(), nullptr);
  DiffPtr diff(d);
  Check(rc, context);
  return git_diff_num_deltas(diff.get());
}

// Commits the index on top of HEAD (no parent on an unborn branch). Returns the new hash.
git_oid CommitIndex(git_repository* repo, const git_signature* sig, const std::string& message,
                    std::string_view context) {
  IndexPtr index = RepoIndex(repo);
  git_oid tree_oid;
  Check(git_index_write_tree(&tree_oid, index.get()), context);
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
  const git_commit* parents[1] = {parent.get()};
  git_oid out;
  Check(git_commit_create(&out, repo, "HEAD", sig, sig, nullptr, message.c_str(), tree.get(),
                          parent ? 1 : 0, parents),
        context);
  return out;
}

SignaturePtr MakeSignature(std::string_view name, std::string_view email,
                           std::string_view context) {
  git_signature* s = nullptr;
  Check(git_signature_now(&s, std::string(name).c_str(), std::string(email).c_str()), context);
  return SignaturePtr(s);
}

}  // namespace dovretan::gitops::internal
