// GitService: exchanges with remotes (push, pull, clone, listing references), the remote
// rules and credentials, and the local sync between the two clones.
#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <filesystem>

#include "common/ascii.h"
#include "common/error.h"
#include "common/file.h"
#include "common/gofmt.h"
#include "server/internal/gitops/git_internal.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/logging/logging.h"

namespace dovretan::gitops {

using namespace internal;  // NOLINT(build/namespaces): package-internal helpers

namespace fs = std::filesystem;

namespace {

// The same name is spelled out in the refspec below and in the pattern used by LocalSyncCleanup,
// so the three must change together.
constexpr std::string_view kLocalSyncRemote = "_dovretan_local_sync";
// The leading plus lets the fetch overwrite tracking references that are not ancestors of the new
// tips. The source's branches land in a namespace of their own, so the fetch does not move the
// destination's branches.
constexpr std::string_view kLocalSyncRefspec = "+refs/heads/*:refs/remotes/_dovretan_local_sync/*";
constexpr std::string_view kLocalSyncMessage = "dovretan local-sync auto-commit";

// Credential state of one exchange with a remote: the callback offers the credentials once and
// gives up when the remote refuses them, so a wrong token never loops.
struct RemotePayload {
  // Empty means an anonymous exchange, in which the callback declines to answer.
  std::optional<BasicAuth> auth;
  // Counts only calls made while auth is set. A value above 1 means the first offer was refused,
  // which RemoteError uses to recognise a bad token.
  int credential_calls = 0;
  std::vector<std::string> rejected;  // "ref: reason" of refused push updates
};

// On the first call the counter goes from 0 to 1 and the credentials are handed over. If the
// remote refuses them, libgit2 calls again, the counter goes to 2 and GIT_EAUTH ends the exchange.
// GIT_PASSTHROUGH makes libgit2 act as if no callback were set.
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

// Runs once for each pushed reference; a null status means it was accepted. It returns 0 even for
// a refusal, so all refusals are collected, and Push must look at the list after git_remote_push
// has succeeded.
int PushUpdateCallback(const char* refname, const char* status, void* payload) {
  if (status != nullptr) {
    static_cast<RemotePayload*>(payload)->rejected.push_back(std::string(refname) + ": " + status);
  }
  return 0;
}

// Only the pointer is stored, so the payload must outlive the network call that uses these
// callbacks.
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
  // With no credentials to offer, the counter stays at 0, so a remote that demands a login can
  // only be recognised by the text of the error.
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
  // A missing configuration and a missing key both end as an empty URL, which Push and Pull turn
  // into a failed precondition.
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
  // Without a default fetch refspec, a fetch through this remote updates only the references its
  // caller names.
  opts.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
  git_remote* r = nullptr;
  int rc = git_remote_create_with_opts(&r, url.c_str(), &opts);
  RemotePtr remote(r);
  Check(rc, context);
  return remote;
}

// The hash a connected remote advertises for ref, or nullopt.
std::optional<git_oid> AdvertisedOid(git_remote* remote, std::string_view ref) {
  // The array belongs to the remote and stays readable after the connection ends, which lets Pull
  // call this once its fetch is over. The hash is returned by value and does not depend on the
  // remote.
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
  // Names are gathered first so that no reference is deleted while the iteration over them is
  // still running. libgit2 failures are cleared rather than thrown, because this also runs from a
  // destructor.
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

// Pull and CloneRepo paste the name into refspecs, so it has to follow git's reference rules:
// "feature/x" passes, while "a..b" and "a:b" fail. The colon matters most, since it separates the
// two sides of a refspec.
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

// Removes what the local-sync fetch leaves (its remote-tracking references) on every way out.
struct LocalSyncCleanup {
  // Borrowed, not owned: the repository must be declared before this object so that it is still
  // open when the destructor runs.
  git_repository* repo;
  ~LocalSyncCleanup() { RemoveRefs(repo, "refs/remotes/_dovretan_local_sync/*"); }
};

// The iterator skips "." and "..", so being at the end straight away means the directory is empty.
// A directory that cannot be read throws instead of passing for either answer.
bool DirIsEmpty(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) throw ErrnoError("reading directory " + path, ec.value());
  return it == fs::directory_iterator();
}

struct ClonePayload {
  // CloneRemoteCallback passes libgit2 a pointer into this string, so the payload has to live
  // until git_clone returns.
  std::string fetchspec;
};

// git_clone calls this to create the repository, which leaves room to set configuration before any
// file is checked out. NO_REINIT makes it fail on an existing repository, and CloneRepo relies on
// that to leave existing clones alone.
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

// Creates the clone's named remote with a refspec for the requested branch alone, so later fetches
// by name are limited to it too. Skipping "insteadOf" keeps the contacted URL the same as the
// validated one.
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

// The token is always the password; only the user name depends on the host. A URL that does not
// parse, such as a local path, keeps the default user name, and an empty token means no
// credentials at all.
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

// Drops everything before the last "@" of the authority: "user:pw@host" becomes "host", and
// "u:p@q@host" does too. An "@" after the first "/", "?" or "#" belongs to the path or query and
// is kept. Text without "://" is returned unchanged.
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

// Push, Pull, CloneRepo and ListRemoteRefs call this before they contact the remote. Refusals are
// thrown as invalid arguments; a normal return means the URL may be used with this token.
void GitService::ValidateRemoteURL(std::string_view url, std::string_view token) const {
  if (url.empty()) throw Error::InvalidArgument("remote URL is required");
  // The explicit length of 3 is needed because the set itself contains a NUL. A NUL in the URL
  // would also end it early once it is passed to libgit2 as a C string, so a different URL from
  // the checked one would be used.
  if (url.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    throw Error::InvalidArgument("remote URL contains control characters");
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    // No scheme: a local path, or the scp-like form of SSH ("git@host:repo").
    bool local = url.front() == '/' || url.starts_with("./") || url.starts_with("../");
    // A relative path must start with "./" or "../"; a bare "repo" is refused here as an
    // unsupported URL, even where local remotes are allowed.
    if (!local) {
      throw Error::InvalidArgument(
          "unsupported remote URL: use an https:// address (SSH remotes are not supported)");
    }
    if (!options_.allowLocalRemotes) {
      throw Error::InvalidArgument("local repository paths are not allowed as remotes");
    }
    return;
  }
  // Lower-casing makes "HTTPS" and "File" go through the same checks as their usual spelling.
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
  // A user name on its own is accepted; only a password is refused, because the URL is stored in
  // the clone's configuration.
  if (u->has_password()) {
    throw Error::InvalidArgument(
        "remote URL must not contain a password; give the access token separately");
  }
  // Plain http stays usable for anonymous access, but a token would cross the network unencrypted.
  if (scheme == "http" && !token.empty()) {
    throw Error::InvalidArgument("an access token is only sent to https:// remotes");
  }
}

// Makes dst match src: pending changes in src are committed, its branches are fetched into dst,
// and dst is reset to the HEAD of src. Both locks are held throughout, so the HEAD that was read
// is still the one fetched.
void GitService::LocalSync(const std::string& src_path, const std::string& dst_path) {
  if (src_path.empty() || dst_path.empty()) {
    throw Error::InvalidArgument("LocalSync: src and dst paths required");
  }
  // Equal paths would also ask for the same lock twice below.
  if (src_path == dst_path) {
    throw Error::InvalidArgument("LocalSync: src and dst must be different repositories");
  }
  // Destination first, then source: one fixed order, so a commit on the source cannot race the
  // auto-commit below. The source's lock is released first (reverse construction order).
  std::lock_guard dst_lock(locks_->For(dst_path));
  std::lock_guard src_lock(locks_->For(src_path));

  try {
    OpenRepo(src_path);
  } catch (const Error& e) {
    throw e.Wrap("LocalSync: open src repo");
  }
  try {
    // The NoLock variant is used because this method already holds the source's lock.
    CommitPendingNoLock(src_path, std::string(kLocalSyncMessage));
  } catch (const Error& e) {
    throw e.Wrap("LocalSync: commit pending src changes");
  }
  git_oid src_head;
  try {
    // Read after the auto-commit, so that the target includes the changes just committed.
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
  // A file URL needs an absolute path, and normalising removes dot segments: "a/../b" under /srv
  // becomes /srv/b.
  std::string url = "file://" + fs::absolute(src_path).lexically_normal().string();
  RemotePtr remote = AnonymousRemote(dst.get(), url, "LocalSync: add transient remote");
  // Declared before the fetch so that a failing fetch is cleaned up as well, and after dst so that
  // the repository is still open at that point.
  LocalSyncCleanup cleanup{dst.get()};
  std::string spec(kLocalSyncRefspec);
  // libgit2 takes an array of mutable C strings without owning them, so spec must stay alive and
  // unchanged until the fetch is done.
  char* spec_raw[1] = {spec.data()};
  git_strarray refspecs{spec_raw, 1};
  git_fetch_options fetch = GIT_FETCH_OPTIONS_INIT;
  // Neither tags nor FETCH_HEAD are written, so the temporary tracking references are the only
  // ones this fetch is set up to change.
  fetch.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  fetch.update_fetchhead = 0;
  Check(git_remote_fetch(remote.get(), &refspecs, &fetch, "local-sync"),
        "LocalSync: fetch from src");

  int rc = 0;
  git_commit* c = nullptr;
  // The commit can be looked up in dst only because the fetch has just copied its objects there.
  rc = git_commit_lookup(&c, dst.get(), &src_head);
  CommitPtr target(c);
  Check(rc, "LocalSync: reset dst to src HEAD");
  ResetHard(dst.get(), target.get(), "LocalSync: reset dst to src HEAD");
  std::string sha = OidHex(src_head);
  logging::Info("LocalSync complete",
                {{"src", src_path}, {"dst", dst_path}, {"sha", sha.substr(0, 8)}});
}

// Pushes every local branch in one exchange. A failing exchange and a refused branch are separate
// outcomes: the first throws through RemoteError, the second is known only from the payload
// afterwards.
void GitService::Push(const std::string& repo_path, const std::string& token) {
  std::lock_guard lock(locks_->For(repo_path));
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
      // For main this gives "refs/heads/main:refs/heads/main". There is no leading plus, so the
      // push does not force an update that would drop commits on the remote.
      specs.push_back(name + ":" + name);
    }
    // GIT_ITEROVER is the normal end of the iteration; any other code means the list of branches
    // is incomplete and nothing is pushed.
    if (rc != GIT_ITEROVER) Check(rc, "pushing");
    git_error_clear();
  }
  // A repository without local branches returns successfully without contacting the remote.
  if (specs.empty()) return;
  std::vector<char*> raw;
  // These pointers refer to the strings in specs, so specs must not grow or be changed from here
  // until the push ends.
  for (auto& s : specs) raw.push_back(s.data());
  git_strarray refspecs{raw.data(), raw.size()};

  RemotePayload payload;
  payload.auth = BuildAuth(url, token);
  git_push_options opts = GIT_PUSH_OPTIONS_INIT;
  opts.callbacks = MakeCallbacks(&payload);
  int rc = git_remote_push(remote.get(), &refspecs, &opts);
  if (rc < 0) throw RemoteError(rc, "pushing", payload, token);
  // Reached although the call succeeded. One refused branch is enough for the conflict, even if
  // others were accepted, and all refusals are listed, joined by commas.
  if (!payload.rejected.empty()) {
    std::string text = "pushing: remote rejected ";
    for (size_t i = 0; i < payload.rejected.size(); ++i) {
      if (i > 0) text += ", ";
      text += payload.rejected[i];
    }
    // The reasons are text from the remote, which could repeat the token.
    throw Error::Conflict(MaskSecret(text, token));
  }
  logging::Info("Push complete", {{"path", repo_path}});
}

// Picks a branch, fetches it, compares the two tips, then updates files, branch and HEAD in that
// order. Diverged histories are refused, never merged.
void GitService::Pull(const std::string& repo_path, const std::string& token,
                      const std::string& branch_arg) {
  std::lock_guard lock(locks_->For(repo_path));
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
        // 11 is the length of "refs/heads/", so "refs/heads/main" gives "main". The symbolic
        // target is read without resolving it, which also works for a branch that has no commit
        // yet.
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
    // With two or more local branches none is preferred, so the choice is left to the remote's
    // HEAD reference.
    if (locals.size() == 1) {
      branch = locals.front();
    } else {
      git_reference* r = nullptr;
      if (git_reference_lookup(&r, repo.get(), "refs/remotes/origin/HEAD") == 0) {
        ReferencePtr rh(r);
        const char* t = git_reference_symbolic_target(rh.get());
        if (t != nullptr && std::string_view(t).starts_with("refs/remotes/origin/")) {
          // 20 is the length of "refs/remotes/origin/".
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
  // The plus lets the tracking reference follow a rewritten remote branch; the local branch is
  // protected by the ancestry check further down.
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
  // Asking for a branch the remote does not have need not make the fetch fail, so its absence is
  // detected here.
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
  // When the local branch does not exist, the comparison is skipped and the branch is created at
  // the remote tip.
  bool has_local = git_reference_name_to_id(&local_tip, repo.get(), local_ref.c_str()) == 0;
  git_error_clear();
  git_oid new_tip = remote_tip;
  if (has_local && !git_oid_equal(&local_tip, &remote_tip)) {
    // With local at A and remote at A-B the branch moves to B; with local at A-B and remote at A
    // it stays at B; with A-B against A-C neither descends from the other and the pull is refused.
    // Comparing with 1 also sends a negative error code to the refusal.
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
  // Matching commits are not enough: if HEAD is detached or on another branch, the steps below
  // still have to attach it to this one.
  if (attached && head_ok && git_oid_equal(&head_oid, &new_tip)) return;  // already up to date

  // Check the files out first (against the current HEAD, so files that the new tree lacks are
  // removed), then move the branch and attach HEAD to it.
  CommitPtr target = LookupCommit(repo.get(), new_tip);
  // A false result means the files were not handled there, so the whole tree is checked out. That
  // checkout is forced and overwrites local modifications.
  if (!CheckoutChangedFiles(repo.get(), target.get(), "pulling")) {
    git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
    co.checkout_strategy = GIT_CHECKOUT_FORCE;
    Check(git_checkout_tree(repo.get(), reinterpret_cast<git_object*>(target.get()), &co),
          "pulling");
  }
  git_reference* moved = nullptr;
  // The 1 allows an existing branch to be overwritten, which the ancestry check above has already
  // justified. If the checkout failed, this point is not reached and the branch keeps its old tip.
  rc = git_reference_create(&moved, repo.get(), local_ref.c_str(), &new_tip, 1,
                            "pull: fast-forward");
  ReferencePtr moved_ref(moved);
  Check(rc, "pulling");
  Check(git_repository_set_head(repo.get(), local_ref.c_str()), "pulling");
  logging::Info("Pull complete", {{"path", repo_path}});
}

void GitService::CloneRepo(const std::string& url, const std::string& branch,
                           const std::string& target_path, const std::string& token) {
  // Logged before ValidateRemoteURL runs, so the URL may still contain a password and has to be
  // redacted.
  logging::Info("Cloning repo",
                {{"url", RedactURL(url)}, {"branch", branch}, {"path", target_path}});
  fs::path target(target_path);
  // The normalised form is compared so that a path such as "/x/.." is recognised as "/".
  if (target_path.empty() || !target.is_absolute() || target.lexically_normal() == "/") {
    throw Error::InvalidArgument("clone path must be an absolute path other than /");
  }
  if (!ValidBranchName(branch)) {
    throw Error::InvalidArgument("invalid branch name " + GoQuote(branch));
  }
  ValidateRemoteURL(url, token);

  // Taken before the target is examined, so that another call for the same path cannot fill it
  // between the check and the clone.
  std::lock_guard lock(locks_->For(target_path));
  try {
    MakeDirs(target.lexically_normal().parent_path().string());
  } catch (const Error& e) {
    throw e.Wrap("creating parent dir");
  }

  // Never delete anything: an absent or empty target is cloned into; a non-empty directory that
  // is not a clone is refused; an existing clone makes the clone fail below.
  struct stat st {};
  // lstat does not follow a symbolic link in the last component, so a link to a directory is
  // refused as not being a directory.
  if (::lstat(target_path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      throw Error::FailedPrecondition("clone target " + target_path + " is not a directory");
    }
    struct stat git_st {};
    // Any entry named .git skips the emptiness check; creating the repository then decides whether
    // the clone can go on.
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
  // The options keep raw pointers into branch, clone_payload and payload, so all three must
  // outlive git_clone.
  git_clone_options opts = GIT_CLONE_OPTIONS_INIT;
  opts.checkout_branch = branch.c_str();
  // Forces the regular transport even for a local path, so object files are not copied or
  // hard-linked straight from the source.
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
    // RemoteError was given only the token. The URL is masked as well when redaction would change
    // it, that is, when it has a user part; a plain URL stays readable in the message.
    throw Error(e.code(), MaskSecret(e.message(), url == RedactURL(url) ? "" : url));
  }

  git_config* c = nullptr;
  if (git_repository_config(&c, repo.get()) == 0) {
    ConfigPtr cfg(c);
    // The identity is stored in the clone's own configuration. Failing to write it does not undo
    // or fail a clone that has already succeeded.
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

// Needs no repository and therefore takes no lock: the remote is detached and only its list of
// references is read, without fetching objects.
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
  // The entries belong to the remote, so the names are copied before it is released. They are full
  // names as advertised, such as "refs/heads/main".
  for (size_t i = 0; i < n; ++i) out.emplace_back(heads[i]->name);
  git_remote_disconnect(remote.get());
  return out;
}

}  // namespace dovretan::gitops
