#include "server/internal/gitops/git_internal.h"

#include "common/hash.h"

namespace dovretan::gitops::internal {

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

std::string AtomicTempName(std::string_view name) {
  return "." + std::string(name) + ".tmp-" + RandomHex(6);
}

bool IsAtomicTempName(std::string_view name) {
  return name.size() > 1 && name[0] == '.' && name.find(".tmp-", 1) != std::string_view::npos;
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

}  // namespace dovretan::gitops::internal
