#include "server/internal/gitops/git_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <unordered_set>

#include "common/ascii.h"
#include "common/error.h"
#include "common/gofmt.h"
#include "server/internal/gitops/git_internal.h"
#include "server/internal/gitops/yaml_file.h"
#include "server/internal/logging/logging.h"

namespace dovretan::gitops {

using namespace internal;  // NOLINT(build/namespaces): package-internal helpers

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLocalSyncRemote = "_dovretan_local_sync";
constexpr std::string_view kLocalSyncRefspec = "+refs/heads/*:refs/remotes/_dovretan_local_sync/*";
constexpr std::string_view kLocalSyncMessage = "dovretan local-sync auto-commit";

std::string OidHex(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof(buf), &oid);
  return std::string(buf);
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hex pairs up to the first invalid pair into 20 bytes padded with zeros; an abbreviated
// hash therefore names no commit.
git_oid DecodeHash(std::string_view hash) {
  git_oid oid{};
  for (size_t i = 0; i + 1 < hash.size() && i / 2 < GIT_OID_RAWSZ; i += 2) {
    int hi = HexVal(hash[i]);
    int lo = HexVal(hash[i + 1]);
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

struct StatusEntry {
  std::string path;
  unsigned int flags = 0;
};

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

// Leaves out the temporary file of an atomic write under way: it is renamed or removed in a
// moment, and a half-written one must never reach a commit.
int SkipAtomicTemp(const char* path, const char* /*matched_pathspec*/, void* /*payload*/) {
  std::string_view p(path);
  size_t slash = p.rfind('/');
  return IsAtomicTempName(slash == std::string_view::npos ? p : p.substr(slash + 1)) ? 1 : 0;
}

// Stages every change below the tree's root (additions, changes, removals).
void StageAll(git_repository* repo, std::string_view context) {
  IndexPtr index = RepoIndex(repo);
  Check(git_index_add_all(index.get(), nullptr, GIT_INDEX_ADD_DEFAULT, SkipAtomicTemp, nullptr),
        context);
  Check(git_index_update_all(index.get(), nullptr, nullptr, nullptr), context);
  Check(git_index_write(index.get()), context);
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

// Credential state of one exchange with a remote: the callback offers the credentials once and
// gives up when the remote refuses them, so a wrong token never loops.
struct RemotePayload {
  std::optional<BasicAuth> auth;
  int credential_calls = 0;
  std::vector<std::string> rejected;  // "ref: reason" of refused push updates
};

int CredentialCallback(git_credential** out, const char* /*url*/, const char* /*user*/,
                       unsigned int allowed_types, void* payload) {
  auto* p = static_cast<RemotePayload*>(payload);
  if (!p->auth) return GIT_PASSTHROUGH;
  if (p->credential_calls++ > 0) {
    git_error_set_str(GIT_ERROR_NET, "authentication failed: the remote refused the credentials");
    return GIT_EAUTH;
  }
  if ((allowed_types & GIT_CREDENTIAL_USERPASS_PLAINTEXT) == 0) return GIT_PASSTHROUGH;
  return git_credential_userpass_plaintext_new(out, p->auth->username.c_str(),
                                               p->auth->password.c_str());
}

int PushUpdateCallback(const char* refname, const char* status, void* payload) {
  if (status != nullptr) {
    static_cast<RemotePayload*>(payload)->rejected.push_back(std::string(refname) + ": " + status);
  }
  return 0;
}

git_remote_callbacks MakeCallbacks(RemotePayload* payload) {
  git_remote_callbacks cb = GIT_REMOTE_CALLBACKS_INIT;
  cb.credentials = CredentialCallback;
  cb.push_update_reference = PushUpdateCallback;
  cb.payload = payload;
  return cb;
}

// An authentication failure is reported as such whatever class libgit2 gave it.
Error RemoteError(int rc, std::string_view context, const RemotePayload& p,
                  std::string_view token) {
  Error e = GitError(rc, context, token);
  if (p.credential_calls > 1 && !e.Is(Code::kUnauthenticated)) {
    return Error(Code::kUnauthenticated, e.message());
  }
  if (!p.auth && rc < 0) {
    std::string m = e.message();
    if (m.find("authentication") != std::string::npos || m.find("401") != std::string::npos) {
      return Error(Code::kUnauthenticated, m);
    }
  }
  return e;
}

// The URL of the remote "origin", or empty when the repository has none. Read straight from
// the configuration (libgit2's remote look-up leaks memory in its pattern matching).
std::string RemoteURL(git_repository* repo) {
  git_config* c = nullptr;
  if (git_repository_config_snapshot(&c, repo) < 0) {
    git_error_clear();
    return {};
  }
  ConfigPtr cfg(c);
  Buf url;
  if (git_config_get_string_buf(&url.buf, cfg.get(), "remote.origin.url") < 0) {
    git_error_clear();
    return {};
  }
  return url.str();
}

// An in-memory remote for url: nothing is written to the repository's configuration, and the
// URL is used as given (no "insteadOf" rewriting from any git configuration).
RemotePtr AnonymousRemote(git_repository* repo, const std::string& url, std::string_view context) {
  if (url.empty()) throw Error::FailedPrecondition(std::string(context) + ": no remote origin");
  git_remote_create_options opts = GIT_REMOTE_CREATE_OPTIONS_INIT;
  opts.repository = repo;
  opts.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
  git_remote* r = nullptr;
  int rc = git_remote_create_with_opts(&r, url.c_str(), &opts);
  RemotePtr remote(r);
  Check(rc, context);
  return remote;
}

// The hash a connected remote advertises for ref, or nullopt.
std::optional<git_oid> AdvertisedOid(git_remote* remote, std::string_view ref) {
  const git_remote_head** heads = nullptr;
  size_t n = 0;
  if (git_remote_ls(&heads, &n, remote) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  for (size_t i = 0; i < n; ++i) {
    if (ref == heads[i]->name) return heads[i]->oid;
  }
  return std::nullopt;
}

// Deletes every reference whose name matches glob.
void RemoveRefs(git_repository* repo, const char* glob) {
  std::vector<std::string> names;
  auto cb = [](const char* name, void* payload) -> int {
    static_cast<std::vector<std::string>*>(payload)->emplace_back(name);
    return 0;
  };
  if (git_reference_foreach_glob(repo, glob, cb, &names) < 0) git_error_clear();
  for (const auto& n : names) {
    if (git_reference_remove(repo, n.c_str()) < 0) git_error_clear();
  }
}

bool ValidBranchName(const std::string& branch) {
  if (branch.empty()) return false;
  int valid = 0;
  std::string full = "refs/heads/" + branch;
  if (git_reference_name_is_valid(&valid, full.c_str()) < 0) {
    git_error_clear();
    return false;
  }
  return valid == 1;
}

// Loads the content of path from tree; empty when the tree lacks it or it is not a file.
std::string BlobAtPath(git_repository* repo, git_tree* tree, const std::string& path) {
  if (tree == nullptr) return {};
  git_tree_entry* e = nullptr;
  if (git_tree_entry_bypath(&e, tree, path.c_str()) < 0) {
    git_error_clear();
    return {};
  }
  TreeEntryPtr entry(e);
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return {};
  git_blob* b = nullptr;
  if (git_blob_lookup(&b, repo, git_tree_entry_id(entry.get())) < 0) {
    git_error_clear();
    return {};
  }
  BlobPtr blob(b);
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                     static_cast<size_t>(git_blob_rawsize(blob.get())));
}

std::string FormatRange(size_t start, size_t count) {
  if (count == 1) return std::to_string(start);
  return std::to_string(start) + "," + std::to_string(count);
}

// Unified hunks (3 lines of context, no file-name lines) from old_text to new_text. Each text
// counts as its lines with a line feed added to the last piece, so a text ending in a line feed
// gains an empty last line and an empty text is one empty line.
std::string UnifiedHunks(const std::string& old_text, const std::string& new_text) {
  std::string a = old_text + "\n";
  std::string b = new_text + "\n";
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.context_lines = 3;
  opts.interhunk_lines = 0;
  opts.flags = GIT_DIFF_FORCE_TEXT;
  std::string out;
  auto hunk_cb = [](const git_diff_delta*, const git_diff_hunk* h, void* payload) -> int {
    auto* o = static_cast<std::string*>(payload);
    *o += "@@ -" + FormatRange(static_cast<size_t>(h->old_start), h->old_lines) + " +" +
          FormatRange(static_cast<size_t>(h->new_start), h->new_lines) + " @@\n";
    return 0;
  };
  auto line_cb = [](const git_diff_delta*, const git_diff_hunk*, const git_diff_line* l,
                    void* payload) -> int {
    auto* o = static_cast<std::string*>(payload);
    char prefix = 0;
    switch (l->origin) {
      case GIT_DIFF_LINE_CONTEXT:
        prefix = ' ';
        break;
      case GIT_DIFF_LINE_ADDITION:
        prefix = '+';
        break;
      case GIT_DIFF_LINE_DELETION:
        prefix = '-';
        break;
      default:
        return 0;  // end-of-file markers cannot occur: both texts end in a line feed
    }
    o->push_back(prefix);
    o->append(l->content, l->content_len);
    return 0;
  };
  int rc = git_diff_buffers(a.data(), a.size(), nullptr, b.data(), b.size(), nullptr, &opts,
                            nullptr, nullptr, hunk_cb, line_cb, &out);
  if (rc < 0) throw GitError(rc, "");
  return out;
}

struct PathLock {
  std::mutex& mu;
  explicit PathLock(std::mutex& m) : mu(m) { mu.lock(); }
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock() { mu.unlock(); }
};

// Removes what the local-sync fetch leaves (its remote-tracking references) on every way out.
struct LocalSyncCleanup {
  git_repository* repo;
  ~LocalSyncCleanup() { RemoveRefs(repo, "refs/remotes/_dovretan_local_sync/*"); }
};

bool DirIsEmpty(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) throw ErrnoError("reading directory " + path, ec.value());
  return it == fs::directory_iterator();
}

void ToJsonImpl(auto& j, const FileStatus& s) { j = {{"path", s.path}, {"status", s.status}}; }

void ToJsonImpl(auto& j, const StatusResult& s) {
  using J = std::decay_t<decltype(j)>;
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
  j["date"] = FormatRFC3339WithOffset(c.date, c.dateOffsetMinutes);
}

}  // namespace

void to_json(nlohmann::json& j, const FileStatus& s) { ToJsonImpl(j, s); }
void to_json(nlohmann::json& j, const StatusResult& s) { ToJsonImpl(j, s); }
void to_json(nlohmann::json& j, const CommitInfo& c) { ToJsonImpl(j, c); }
void to_json(nlohmann::ordered_json& j, const FileStatus& s) { ToJsonImpl(j, s); }
void to_json(nlohmann::ordered_json& j, const StatusResult& s) { ToJsonImpl(j, s); }
void to_json(nlohmann::ordered_json& j, const CommitInfo& c) { ToJsonImpl(j, c); }

std::string FormatRFC3339WithOffset(Time t, int offset_minutes) {
  CivilTime c = (t + std::chrono::minutes(offset_minutes)).Civil();
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  std::string out = buf;
  if (c.nanosecond != 0) {
    char frac[16];
    std::snprintf(frac, sizeof(frac), ".%09d", c.nanosecond);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset_minutes == 0) return out + "Z";
  int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::snprintf(buf, sizeof(buf), "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
  return out + buf;
}

void InitGitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (git_libgit2_init() < 0) {
      throw Error::Internal("initialising libgit2 failed");
    }
    // Certificate locations for HTTPS remotes: the environment's choice, else the first system
    // bundle and directory present.
    std::string file;
    std::string dir;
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

std::optional<BasicAuth> BuildAuth(std::string_view remote_url, std::string_view token) {
  if (token.empty()) return std::nullopt;
  BasicAuth auth{"oauth2", std::string(token)};
  auto u = boost::urls::parse_uri(remote_url);
  if (u && u->has_authority()) {
    std::string host = u->host();
    if (host.find("github.com") != std::string::npos) auth.username = "x-access-token";
  }
  return auth;
}

std::string RedactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, auth_start)) + std::string(authority.substr(at + 1)) +
         std::string(url.substr(auth_end));
}

GitService::GitService(GitServiceOptions options) : options_(options) { InitGitLibrary(); }

std::shared_ptr<GitService> NewGitService(GitServiceOptions options) {
  return std::make_shared<GitService>(options);
}

std::mutex& GitService::LockFor(const std::string& path) {
  std::lock_guard guard(locks_mu_);
  auto& slot = locks_[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

void GitService::ValidateRemoteURL(std::string_view url, std::string_view token) const {
  if (url.empty()) throw Error::InvalidArgument("remote URL is required");
  if (url.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    throw Error::InvalidArgument("remote URL contains control characters");
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    // No scheme: a local path, or the scp-like form of SSH ("git@host:repo").
    bool local = url.front() == '/' || url.starts_with("./") || url.starts_with("../");
    if (!local) {
      throw Error::InvalidArgument(
          "unsupported remote URL: use an https:// address (SSH remotes are not supported)");
    }
    if (!options_.allowLocalRemotes) {
      throw Error::InvalidArgument("local repository paths are not allowed as remotes");
    }
    return;
  }
  const std::string scheme = AsciiLower(url.substr(0, sep));
  if (scheme == "file") {
    if (!options_.allowLocalRemotes) {
      throw Error::InvalidArgument("file:// remotes are not allowed");
    }
    return;
  }
  if (scheme != "https" && scheme != "http") {
    throw Error::InvalidArgument("unsupported remote URL scheme \"" + scheme + "\": use https://");
  }
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority() || u->host().empty()) {
    throw Error::InvalidArgument("remote URL is not a valid http(s) address");
  }
  if (u->has_password()) {
    throw Error::InvalidArgument(
        "remote URL must not contain a password; give the access token separately");
  }
  if (scheme == "http" && !token.empty()) {
    throw Error::InvalidArgument("an access token is only sent to https:// remotes");
  }
}

StatusResult GitService::GetStatus(const std::string& repo_path) {
  PathLock lock(LockFor(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  StatusListPtr list = ComputeStatus(repo.get());
  StatusResult out;
  std::vector<FileStatus> files;
  for (const auto& e : StatusEntries(list.get())) {
    std::string status = IsAdded(e.flags) ? "added" : IsDeleted(e.flags) ? "deleted" : "modified";
    files.push_back({e.path, std::move(status)});
  }
  out.changedFiles = static_cast<int>(files.size());
  out.isClean = files.empty();
  if (!files.empty()) out.files = std::move(files);
  out.branch = ShortBranch(repo.get());
  return out;
}

std::string GitService::Commit(const std::string& repo_path, const std::string& message,
                               const std::string& author) {
  PathLock lock(LockFor(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  StageAll(repo.get(), "staging");
  StatusListPtr list;
  try {
    list = ComputeStatus(repo.get());
  } catch (const Error& e) {
    throw e.Wrap("status");
  }
  if (StatusEntries(list.get()).empty()) {
    throw Error::FailedPrecondition("nothing to commit");
  }

  std::string name(kDefaultAuthorName);
  std::string email(kDefaultAuthorEmail);
  if (!author.empty()) {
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
  git_oid oid = CommitIndex(repo.get(), sig.get(), message, "committing");
  std::string sha = OidHex(oid);
  logging::Info("Commit created", {{"sha", sha.substr(0, 8)}, {"message", message}});
  return sha;
}

void GitService::CommitPendingNoLock(const std::string& repo_path, const std::string& message) {
  RepoPtr repo;
  try {
    repo = OpenRepo(repo_path);
  } catch (const Error& e) {
    throw e.Wrap("open");
  }
  StatusListPtr list;
  try {
    list = ComputeStatus(repo.get());
  } catch (const Error& e) {
    throw e.Wrap("status");
  }
  size_t pending = StatusEntries(list.get()).size();
  if (pending == 0) return;
  StageAll(repo.get(), "add");
  SignaturePtr sig = MakeSignature(kAutoCommitName, kAutoCommitEmail, "commit");
  CommitIndex(repo.get(), sig.get(), message, "commit");
  logging::Info("Auto-committed pending working-tree changes",
                {{"path", repo_path}, {"files", pending}});
}

std::vector<CommitInfo> GitService::Log(const std::string& repo_path, int limit) {
  PathLock lock(LockFor(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  git_oid head;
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
    if (!seen.insert(sha).second) continue;
    CommitPtr c = LookupCommit(repo.get(), oid);
    const git_signature* a = git_commit_author(c.get());
    CommitInfo info;
    info.sha = sha;
    info.shortSha = sha.substr(0, 8);
    info.message = TrimSpace(git_commit_message(c.get()) ? git_commit_message(c.get()) : "");
    info.author = a && a->name ? a->name : "";
    info.email = a && a->email ? a->email : "";
    if (a != nullptr) {
      info.date = Time::FromUnix(a->when.time);
      info.dateOffsetMinutes = a->when.offset;
    }
    out.push_back(std::move(info));
    unsigned int n = git_commit_parentcount(c.get());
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

std::string GitService::GetDiff(const std::string& repo_path, const std::string& file) {
  PathLock lock(LockFor(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  StatusListPtr list = ComputeStatus(repo.get());
  std::vector<StatusEntry> entries = StatusEntries(list.get());

  TreePtr head_tree;
  {
    git_oid oid;
    git_commit* c = nullptr;
    git_tree* t = nullptr;
    if (git_reference_name_to_id(&oid, repo.get(), "HEAD") == 0 &&
        git_commit_lookup(&c, repo.get(), &oid) == 0 && git_commit_tree(&t, c) == 0) {
      head_tree.reset(t);
    }
    git_commit_free(c);
    git_error_clear();
  }

  if (!file.empty()) {
    std::erase_if(entries, [&](const StatusEntry& e) { return e.path != file; });
  }
  std::sort(entries.begin(), entries.end(),
            [](const StatusEntry& a, const StatusEntry& b) { return a.path < b.path; });

  std::string out;
  for (const auto& e : entries) {
    std::string old_text = BlobAtPath(repo.get(), head_tree.get(), e.path);
    std::string new_text;
    try {
      new_text = ReadFileNoFollow(repo_path, e.path);
    } catch (const Error&) {
      new_text.clear();
    }
    bool deleted = IsDeleted(e.flags);
    bool is_new = !deleted && old_text.empty() && IsAdded(e.flags);
    if (deleted) new_text.clear();

    out += "diff --git a/" + e.path + " b/" + e.path + "\n";
    if (is_new) {
      out += "--- /dev/null\n+++ b/" + e.path + "\n";
    } else if (deleted) {
      out += "--- a/" + e.path + "\n+++ /dev/null\n";
    } else {
      out += "--- a/" + e.path + "\n+++ b/" + e.path + "\n";
    }
    try {
      std::string hunks = UnifiedHunks(old_text, new_text);
      if (hunks.empty() || hunks.back() != '\n') hunks += "\n";
      out += hunks;
    } catch (const Error& err) {
      out += std::string("(diff failed: ") + err.what() + ")\n";
    }
  }
  return out;
}

std::string GitService::GetCommitDiff(const std::string& repo_path, const std::string& hash) {
  PathLock lock(LockFor(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  git_oid oid = DecodeHash(hash);
  git_commit* c = nullptr;
  int rc = git_commit_lookup(&c, repo.get(), &oid);
  CommitPtr commit(c);
  if (rc < 0) {
    Error e = GitError(rc, "commit not found");
    throw Error(Code::kNotFound, e.message());
  }

  git_tree* own = nullptr;
  int own_rc = git_commit_tree(&own, commit.get());
  TreePtr tree(own);
  if (own_rc == 0 && git_commit_parentcount(commit.get()) > 0) {
    git_commit* p = nullptr;
    git_tree* pt = nullptr;
    if (git_commit_parent(&p, commit.get(), 0) == 0) {
      CommitPtr parent(p);
      if (git_commit_tree(&pt, parent.get()) == 0) {
        TreePtr parent_tree(pt);
        git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
        opts.context_lines = 3;
        git_diff* d = nullptr;
        if (git_diff_tree_to_tree(&d, repo.get(), parent_tree.get(), tree.get(), &opts) == 0) {
          DiffPtr diff(d);
          Buf buf;
          if (git_diff_to_buf(&buf.buf, diff.get(), GIT_DIFF_FORMAT_PATCH) == 0) {
            return buf.str();
          }
        }
      }
    }
  }
  git_error_clear();

  // A root commit (or a failing diff): list every file of the commit's tree.
  std::string out;
  if (own_rc != 0) return out;
  auto walk_cb = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
    if (git_tree_entry_type(entry) == GIT_OBJECT_BLOB) {
      auto* o = static_cast<std::string*>(payload);
      *o += "+++ ";
      *o += root;
      *o += git_tree_entry_name(entry);
      *o += "\n";
    }
    return 0;
  };
  if (git_tree_walk(tree.get(), GIT_TREEWALK_PRE, walk_cb, &out) < 0) git_error_clear();
  return out;
}

void GitService::StagePath(const std::string& repo_path, const std::string& rel_path) {
  if (repo_path.empty() || rel_path.empty()) {
    throw Error::InvalidArgument("StagePath: repoPath and relPath required");
  }
  if (!IsSafeRelativePath(rel_path)) {
    throw Error::InvalidArgument("StagePath: path " + GoQuote(rel_path) +
                                 " must be relative and stay inside the repository");
  }
  PathLock lock(LockFor(repo_path));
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
  if (::lstat(full.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      git_strarray spec{};
      char* paths[1] = {const_cast<char*>(rel_path.c_str())};
      spec.strings = paths;
      spec.count = 1;
      Check(git_index_add_all(index.get(), &spec, GIT_INDEX_ADD_DISABLE_PATHSPEC_MATCH, nullptr,
                              nullptr),
            context);
      Check(git_index_update_all(index.get(), &spec, nullptr, nullptr), context);
    } else {
      Check(git_index_add_bypath(index.get(), rel_path.c_str()), context);
    }
  } else if (errno == ENOENT || errno == ENOTDIR) {
    int rc = git_index_remove_bypath(index.get(), rel_path.c_str());
    if (rc < 0 && rc != GIT_ENOTFOUND) Check(rc, context);
    rc = git_index_remove_directory(index.get(), rel_path.c_str(), 0);
    if (rc < 0 && rc != GIT_ENOTFOUND) Check(rc, context);
    git_error_clear();
  } else {
    throw ErrnoError(context, errno);
  }
  Check(git_index_write(index.get()), context);
}

void GitService::LocalSync(const std::string& src_path, const std::string& dst_path) {
  if (src_path.empty() || dst_path.empty()) {
    throw Error::InvalidArgument("LocalSync: src and dst paths required");
  }
  if (src_path == dst_path) {
    throw Error::InvalidArgument("LocalSync: src and dst must be different repositories");
  }
  // Destination first, then source: one fixed order, so a commit on the source cannot race the
  // auto-commit below. The source's lock is released first (reverse construction order).
  PathLock dst_lock(LockFor(dst_path));
  PathLock src_lock(LockFor(src_path));

  try {
    OpenRepo(src_path);
  } catch (const Error& e) {
    throw e.Wrap("LocalSync: open src repo");
  }
  try {
    CommitPendingNoLock(src_path, std::string(kLocalSyncMessage));
  } catch (const Error& e) {
    throw e.Wrap("LocalSync: commit pending src changes");
  }
  git_oid src_head;
  try {
    src_head = DecodeHash(GetHeadSHA(src_path));
  } catch (const Error& e) {
    throw e.Wrap("LocalSync: read src HEAD");
  }

  RepoPtr dst;
  try {
    dst = OpenRepo(dst_path);
  } catch (const Error& e) {
    throw e.Wrap("LocalSync: open dst repo");
  }
  // A remote of that name left in the configuration by an older run is removed; the fetch
  // itself goes through an in-memory remote, so the configuration never holds it.
  {
    git_config* c = nullptr;
    if (git_repository_config_snapshot(&c, dst.get()) == 0) {
      ConfigPtr cfg(c);
      Buf leftover;
      std::string key = "remote." + std::string(kLocalSyncRemote) + ".url";
      if (git_config_get_string_buf(&leftover.buf, cfg.get(), key.c_str()) == 0) {
        if (git_remote_delete(dst.get(), std::string(kLocalSyncRemote).c_str()) < 0) {
          git_error_clear();
        }
      }
    }
    git_error_clear();
  }
  std::string url = "file://" + fs::absolute(src_path).lexically_normal().string();
  RemotePtr remote = AnonymousRemote(dst.get(), url, "LocalSync: add transient remote");
  LocalSyncCleanup cleanup{dst.get()};
  std::string spec(kLocalSyncRefspec);
  char* spec_raw[1] = {spec.data()};
  git_strarray refspecs{spec_raw, 1};
  git_fetch_options fetch = GIT_FETCH_OPTIONS_INIT;
  fetch.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  fetch.update_fetchhead = 0;
  Check(git_remote_fetch(remote.get(), &refspecs, &fetch, "local-sync"),
        "LocalSync: fetch from src");

  int rc = 0;
  git_commit* c = nullptr;
  rc = git_commit_lookup(&c, dst.get(), &src_head);
  CommitPtr target(c);
  Check(rc, "LocalSync: reset dst to src HEAD");
  git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
  co.checkout_strategy = GIT_CHECKOUT_FORCE;
  Check(git_reset(dst.get(), reinterpret_cast<git_object*>(target.get()), GIT_RESET_HARD, &co),
        "LocalSync: reset dst to src HEAD");
  std::string sha = OidHex(src_head);
  logging::Info("LocalSync complete",
                {{"src", src_path}, {"dst", dst_path}, {"sha", sha.substr(0, 8)}});
}

void GitService::Push(const std::string& repo_path, const std::string& token) {
  PathLock lock(LockFor(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  std::string url = RemoteURL(repo.get());
  if (url.empty()) throw Error::FailedPrecondition("repository has no remote origin");
  ValidateRemoteURL(url, token);
  RemotePtr remote = AnonymousRemote(repo.get(), url, "pushing");

  // One refspec per local branch: every branch to the remote branch of the same name.
  std::vector<std::string> specs;
  {
    git_branch_iterator* it = nullptr;
    Check(git_branch_iterator_new(&it, repo.get(), GIT_BRANCH_LOCAL), "pushing");
    BranchIteratorPtr iter(it);
    git_reference* ref = nullptr;
    git_branch_t type;
    int rc;
    while ((rc = git_branch_next(&ref, &type, iter.get())) == 0) {
      ReferencePtr owned(ref);
      std::string name = git_reference_name(owned.get());
      specs.push_back(name + ":" + name);
    }
    if (rc != GIT_ITEROVER) Check(rc, "pushing");
    git_error_clear();
  }
  if (specs.empty()) return;
  std::vector<char*> raw;
  for (auto& s : specs) raw.push_back(s.data());
  git_strarray refspecs{raw.data(), raw.size()};

  RemotePayload payload;
  payload.auth = BuildAuth(url, token);
  git_push_options opts = GIT_PUSH_OPTIONS_INIT;
  opts.callbacks = MakeCallbacks(&payload);
  int rc = git_remote_push(remote.get(), &refspecs, &opts);
  if (rc < 0) throw RemoteError(rc, "pushing", payload, token);
  if (!payload.rejected.empty()) {
    std::string text = "pushing: remote rejected ";
    for (size_t i = 0; i < payload.rejected.size(); ++i) {
      if (i > 0) text += ", ";
      text += payload.rejected[i];
    }
    throw Error::Conflict(MaskSecret(text, token));
  }
  logging::Info("Push complete", {{"path", repo_path}});
}

void GitService::Pull(const std::string& repo_path, const std::string& token,
                      const std::string& branch_arg) {
  PathLock lock(LockFor(repo_path));
  RepoPtr repo;
  try {
    repo = OpenRepo(repo_path);
  } catch (const Error& e) {
    throw e.Wrap("opening repo");
  }
  std::string url = RemoteURL(repo.get());
  if (url.empty()) throw Error::FailedPrecondition("repository has no remote origin");
  ValidateRemoteURL(url, token);

  // The branch to fast-forward: the given one, else the current one, else (detached HEAD) the
  // clone's only local branch or the branch origin's HEAD names.
  std::string branch = branch_arg;
  if (branch.empty()) {
    git_reference* h = nullptr;
    if (git_repository_head_detached(repo.get()) == 0 &&
        git_reference_lookup(&h, repo.get(), "HEAD") == 0) {
      ReferencePtr head(h);
      const char* target = git_reference_symbolic_target(head.get());
      if (target != nullptr && std::string_view(target).starts_with("refs/heads/")) {
        branch = std::string(target).substr(11);
      }
    }
    git_error_clear();
  }
  if (branch.empty()) {
    std::vector<std::string> locals;
    git_branch_iterator* it = nullptr;
    if (git_branch_iterator_new(&it, repo.get(), GIT_BRANCH_LOCAL) == 0) {
      BranchIteratorPtr iter(it);
      git_reference* ref = nullptr;
      git_branch_t type;
      while (git_branch_next(&ref, &type, iter.get()) == 0) {
        ReferencePtr owned(ref);
        const char* n = nullptr;
        if (git_branch_name(&n, owned.get()) == 0 && n != nullptr) locals.emplace_back(n);
      }
    }
    git_error_clear();
    if (locals.size() == 1) {
      branch = locals.front();
    } else {
      git_reference* r = nullptr;
      if (git_reference_lookup(&r, repo.get(), "refs/remotes/origin/HEAD") == 0) {
        ReferencePtr rh(r);
        const char* t = git_reference_symbolic_target(rh.get());
        if (t != nullptr && std::string_view(t).starts_with("refs/remotes/origin/")) {
          branch = std::string(t).substr(20);
        }
      }
      git_error_clear();
    }
  }
  if (branch.empty()) {
    throw Error::FailedPrecondition("pulling: cannot tell which branch to pull");
  }
  if (!ValidBranchName(branch)) {
    throw Error::InvalidArgument("pulling: invalid branch name " + GoQuote(branch));
  }

  RemotePtr remote = AnonymousRemote(repo.get(), url, "pulling");
  std::string spec = "+refs/heads/" + branch + ":refs/remotes/origin/" + branch;
  char* spec_raw[1] = {spec.data()};
  git_strarray refspecs{spec_raw, 1};
  RemotePayload payload;
  payload.auth = BuildAuth(url, token);
  git_fetch_options fetch = GIT_FETCH_OPTIONS_INIT;
  fetch.callbacks = MakeCallbacks(&payload);
  fetch.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  int rc = git_remote_fetch(remote.get(), &refspecs, &fetch, "pull");
  if (rc < 0) throw RemoteError(rc, "pulling", payload, token);

  // The branch's tip as the remote advertised it; recorded as refs/remotes/origin/<branch>.
  std::optional<git_oid> advertised = AdvertisedOid(remote.get(), "refs/heads/" + branch);
  if (!advertised) {
    throw Error::NotFound("pulling: remote has no branch " + GoQuote(branch));
  }
  git_oid remote_tip = *advertised;
  std::string remote_ref = "refs/remotes/origin/" + branch;
  {
    git_reference* tracking = nullptr;
    rc = git_reference_create(&tracking, repo.get(), remote_ref.c_str(), &remote_tip, 1,
                              "pull: fetch");
    ReferencePtr owned(tracking);
    Check(rc, "pulling");
  }

  std::string local_ref = "refs/heads/" + branch;
  git_oid local_tip;
  bool has_local = git_reference_name_to_id(&local_tip, repo.get(), local_ref.c_str()) == 0;
  git_error_clear();
  git_oid new_tip = remote_tip;
  if (has_local && !git_oid_equal(&local_tip, &remote_tip)) {
    if (git_graph_descendant_of(repo.get(), &remote_tip, &local_tip) == 1) {
      new_tip = remote_tip;  // fast-forward
    } else if (git_graph_descendant_of(repo.get(), &local_tip, &remote_tip) == 1) {
      new_tip = local_tip;  // local branch is ahead: nothing to take
    } else {
      git_error_clear();
      throw Error::Conflict("pulling: non-fast-forward update of branch " + branch);
    }
  }

  git_oid head_oid;
  bool head_ok = git_reference_name_to_id(&head_oid, repo.get(), "HEAD") == 0;
  git_error_clear();
  bool attached = false;
  {
    git_reference* h = nullptr;
    if (git_reference_lookup(&h, repo.get(), "HEAD") == 0) {
      ReferencePtr head(h);
      const char* t = git_reference_symbolic_target(head.get());
      attached = t != nullptr && local_ref == t;
    }
    git_error_clear();
  }
  if (attached && head_ok && git_oid_equal(&head_oid, &new_tip)) return;  // already up to date

  // Check the files out first (against the current HEAD, so files that the new tree lacks are
  // removed), then move the branch and attach HEAD to it.
  CommitPtr target = LookupCommit(repo.get(), new_tip);
  git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
  co.checkout_strategy = GIT_CHECKOUT_FORCE;
  Check(git_checkout_tree(repo.get(), reinterpret_cast<git_object*>(target.get()), &co), "pulling");
  git_reference* moved = nullptr;
  rc = git_reference_create(&moved, repo.get(), local_ref.c_str(), &new_tip, 1,
                            "pull: fast-forward");
  ReferencePtr moved_ref(moved);
  Check(rc, "pulling");
  Check(git_repository_set_head(repo.get(), local_ref.c_str()), "pulling");
  logging::Info("Pull complete", {{"path", repo_path}});
}

void GitService::Checkout(const std::string& repo_path, const std::string& hash) {
  PathLock lock(LockFor(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  git_oid oid = DecodeHash(hash);
  CommitPtr commit = LookupCommit(repo.get(), oid);
  git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
  co.checkout_strategy = GIT_CHECKOUT_FORCE;
  Check(git_checkout_tree(repo.get(), reinterpret_cast<git_object*>(commit.get()), &co), "");
  Check(git_repository_set_head_detached(repo.get(), &oid), "");
}

void GitService::ResetFile(const std::string& repo_path, const std::string& file) {
  if (file.empty() || !IsSafeRelativePath(file)) {
    throw Error::InvalidArgument("file path " + GoQuote(file) +
                                 " must be relative and stay inside the repository");
  }
  PathLock lock(LockFor(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  CommitPtr head = HeadCommit(repo.get());
  TreePtr tree = CommitTree(head.get());
  std::string full = (fs::path(repo_path) / file).string();

  git_tree_entry* e = nullptr;
  int rc = git_tree_entry_bypath(&e, tree.get(), file.c_str());
  TreeEntryPtr entry(e);
  if (rc == 0) {
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) {
      throw Error::InvalidArgument(GoQuote(file) + " is not a file");
    }
    git_blob* b = nullptr;
    Check(git_blob_lookup(&b, repo.get(), git_tree_entry_id(entry.get())), "");
    BlobPtr blob(b);
    // Missing parent directories are created; no link inside the tree is followed.
    WriteFileAtomic(repo_path, file,
                    std::string_view(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                     static_cast<size_t>(git_blob_rawsize(blob.get()))));
    return;
  }
  if (rc != GIT_ENOTFOUND) Check(rc, "");
  git_error_clear();
  if (::unlink(full.c_str()) != 0) throw ErrnoError("removing " + file, errno);
}

void GitService::ResetAll(const std::string& repo_path) {
  PathLock lock(LockFor(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  CommitPtr head = HeadCommit(repo.get());
  git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
  co.checkout_strategy = GIT_CHECKOUT_FORCE;
  Check(git_reset(repo.get(), reinterpret_cast<git_object*>(head.get()), GIT_RESET_HARD, &co), "");
}

namespace {

struct ClonePayload {
  std::string fetchspec;
};

int CloneRepositoryCallback(git_repository** out, const char* path, int bare, void*) {
  git_repository_init_options init = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  init.flags = GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_NO_REINIT;
  if (bare) init.flags |= GIT_REPOSITORY_INIT_BARE;
  int rc = git_repository_init_ext(out, path, &init);
  if (rc < 0) return rc;
  // Check symlinks out as plain files, so a remote tree cannot point outside the clone.
  git_config* c = nullptr;
  rc = git_repository_config(&c, *out);
  if (rc < 0) return rc;
  ConfigPtr cfg(c);
  return git_config_set_bool(cfg.get(), "core.symlinks", 0);
}

int CloneRemoteCallback(git_remote** out, git_repository* repo, const char* name, const char* url,
                        void* payload) {
  auto* p = static_cast<ClonePayload*>(payload);
  git_remote_create_options opts = GIT_REMOTE_CREATE_OPTIONS_INIT;
  opts.repository = repo;
  opts.name = name;
  opts.fetchspec = p->fetchspec.c_str();
  opts.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF;
  return git_remote_create_with_opts(out, url, &opts);
}

}  // namespace

void GitService::CloneRepo(const std::string& url, const std::string& branch,
                           const std::string& target_path, const std::string& token) {
  logging::Info("Cloning repo",
                {{"url", RedactURL(url)}, {"branch", branch}, {"path", target_path}});
  fs::path target(target_path);
  if (target_path.empty() || !target.is_absolute() || target.lexically_normal() == "/") {
    throw Error::InvalidArgument("clone path must be an absolute path other than /");
  }
  if (!ValidBranchName(branch)) {
    throw Error::InvalidArgument("invalid branch name " + GoQuote(branch));
  }
  ValidateRemoteURL(url, token);

  PathLock lock(LockFor(target_path));
  std::error_code ec;
  fs::create_directories(target.lexically_normal().parent_path(), ec);
  if (ec) throw ErrnoError("creating parent dir", ec.value());

  // Never delete anything: an absent or empty target is cloned into; a non-empty directory that
  // is not a clone is refused; an existing clone makes the clone fail below.
  struct stat st {};
  if (::lstat(target_path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      throw Error::FailedPrecondition("clone target " + target_path + " is not a directory");
    }
    struct stat git_st {};
    bool is_clone = ::lstat((target / ".git").c_str(), &git_st) == 0;
    if (!is_clone && !DirIsEmpty(target_path)) {
      throw Error::FailedPrecondition("clone target " + target_path +
                                      " is not empty and is not a git clone; refusing to "
                                      "replace it");
    }
  } else if (errno != ENOENT) {
    throw ErrnoError("examining " + target_path, errno);
  }

  ClonePayload clone_payload{"+refs/heads/" + branch + ":refs/remotes/origin/" + branch};
  RemotePayload payload;
  payload.auth = BuildAuth(url, token);
  git_clone_options opts = GIT_CLONE_OPTIONS_INIT;
  opts.checkout_branch = branch.c_str();
  opts.local = GIT_CLONE_NO_LOCAL;
  opts.repository_cb = CloneRepositoryCallback;
  opts.remote_cb = CloneRemoteCallback;
  opts.remote_cb_payload = &clone_payload;
  opts.fetch_opts.callbacks = MakeCallbacks(&payload);
  opts.fetch_opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  opts.checkout_opts.checkout_strategy = GIT_CHECKOUT_SAFE;
  git_repository* r = nullptr;
  int rc = git_clone(&r, url.c_str(), target_path.c_str(), &opts);
  RepoPtr repo(r);
  if (rc < 0) {
    Error e = RemoteError(rc, "cloning", payload, token);
    throw Error(e.code(), MaskSecret(e.message(), url == RedactURL(url) ? "" : url));
  }

  git_config* c = nullptr;
  if (git_repository_config(&c, repo.get()) == 0) {
    ConfigPtr cfg(c);
    if (git_config_set_string(cfg.get(), "user.name", std::string(kDefaultAuthorName).c_str()) <
            0 ||
        git_config_set_string(cfg.get(), "user.email", std::string(kDefaultAuthorEmail).c_str()) <
            0) {
      git_error_clear();
    }
  } else {
    git_error_clear();
  }
  logging::Info("Clone complete", {{"path", target_path}});
}

std::vector<std::string> GitService::ListRemoteRefs(const std::string& url,
                                                    const std::string& token) {
  ValidateRemoteURL(url, token);
  git_remote* r = nullptr;
  Check(git_remote_create_detached(&r, url.c_str()), "listing remote");
  RemotePtr remote(r);
  RemotePayload payload;
  payload.auth = BuildAuth(url, token);
  git_remote_callbacks cb = MakeCallbacks(&payload);
  int rc = git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &cb, nullptr, nullptr);
  if (rc < 0) throw RemoteError(rc, "listing remote", payload, token);
  const git_remote_head** heads = nullptr;
  size_t n = 0;
  rc = git_remote_ls(&heads, &n, remote.get());
  if (rc < 0) throw RemoteError(rc, "listing remote", payload, token);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(heads[i]->name);
  git_remote_disconnect(remote.get());
  return out;
}

}  // namespace dovretan::gitops
