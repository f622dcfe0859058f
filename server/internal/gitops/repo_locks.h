// One lock per repository path, shared by everything that changes a repository: the git
// service (status, staging, commits, resets, pulls...) and the working-tree services that
// write files into it. The server builds one RepoLocks and hands it to all of them, so a tree
// write never interleaves with a commit or a reset of the same repository.
//
// Paths are compared as the text given (not normalised). The locks are recursive: a tree
// service holding its repository's lock stages the written file through the git service, which
// takes the same lock again on the same thread. Operations that need two repositories (the
// local sync) take the destination's lock, then the source's.
//
// Thread-safety: For may be called from any thread; a returned lock lives as long as the
// RepoLocks object.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace dovretan::gitops {

class RepoLocks {
 public:
  RepoLocks() = default;
  RepoLocks(const RepoLocks&) = delete;
  RepoLocks& operator=(const RepoLocks&) = delete;

  // The lock of the repository at path, created on first use.
  std::recursive_mutex& For(const std::string& path) {
    std::lock_guard guard(mu_);
    auto& slot = locks_[path];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    return *slot;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<std::recursive_mutex>> locks_;  // by mu_
};

}  // namespace dovretan::gitops
