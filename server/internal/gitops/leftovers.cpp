/*
 * Clears crash leftovers from clones through one shared walk. RemoveBelow does the traversal and
 * deletion, while the two callers supply a test for directories not to enter and a test for files
 * to delete. RemoveCrashLeftovers collects the clone paths, runs both removals on each in turn and
 * passes the returned lists to LogRemoved. Filesystem errors are mostly absorbed through error
 * codes, so a result lists what was actually deleted.
 */
#include "server/internal/gitops/leftovers.h"

#include <filesystem>
#include <set>
#include <string_view>

#include "common/context.h"
#include "common/file.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/store.h"

namespace dovretan::gitops {

namespace fs = std::filesystem;

namespace {

bool IsRealDirectory(const fs::path& p) {
  // symlink_status looks at the entry itself, so a link to a directory fails this test, as does a
  // missing path.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Walks root without following links; skip(dir entry) stops descent into a directory; take(file
// entry) selects regular files to remove.
template <class Skip, class Take>
std::vector<std::string> RemoveBelow(const fs::path& root, Skip skip, Take take) {
  std::vector<std::string> removed;
  if (!IsRealDirectory(root)) return removed;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // An iteration error ends the walk early, and the paths removed up to then are still returned.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::error_code type_ec;
    const auto type = e.symlink_status(type_ec).type();
    if (type == fs::file_type::directory) {
      if (skip(e)) it.disable_recursion_pending();
      continue;
    }
    if (type != fs::file_type::regular || !take(e)) continue;
    std::error_code rm_ec;
    if (fs::remove(e.path(), rm_ec)) removed.push_back(e.path().string());
  }
  return removed;
}

void LogRemoved(std::string_view msg, const std::string& clone,
                const std::vector<std::string>& files) {
  if (files.empty()) return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The list is capped at 50 paths while count stays exact: 120 removed files log count 120 and
  // the first 50 paths.
  constexpr size_t kListed = 50;
  for (size_t i = 0; i < files.size() && i < kListed; ++i) list.push_back(files[i]);
  logging::Warn(msg, {{"clone", clone}, {"count", files.size()}, {"files", std::move(list)}});
}

}  // namespace

std::vector<std::string> RemoveStaleGitLocks(const std::string& clone) {
  const fs::path git = fs::path(clone) / ".git";
  const fs::path objects = git / "objects";
  // Entry paths are built from the root passed here, so comparing whole paths matches only the
  // objects directory directly under .git, not a deeper one of that name.
  return RemoveBelow(
      git, [&](const fs::directory_entry& d) { return d.path() == objects; },
      [](const fs::directory_entry& f) {
        const std::string name = f.path().filename().string();
        // A file named just ".lock" has five characters and stays; "a.lock" has six and goes.
        return name.size() > 5 && name.ends_with(".lock");
      });
}

std::vector<std::string> RemoveOrphanedTempFiles(const std::string& tree) {
  return RemoveBelow(
      tree, [](const fs::directory_entry& d) { return d.path().filename() == ".git"; },
      [](const fs::directory_entry& f) { return IsAtomicTempName(f.path().filename().string()); });
}

void RemoveCrashLeftovers(store::DataStore& store, const std::string& working_path,
                          const std::string& production_path) {
  std::vector<std::string> clones;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (p.empty() || p.front() != '/' || p == "/") return;
    // Normalising first lets two spellings count as one: "/srv/./a" and "/srv/a" both become
    // "/srv/a", and the second insert is refused.
    const std::string normal = fs::path(p).lexically_normal().string();
    if (seen.insert(normal).second) clones.push_back(normal);
  };
  try {
    const models::GitSettingsDoc s = store.GitSettings().Get(Context::Background());
    add(s.workingClonePath);
    add(s.productionClonePath);
  } catch (const std::exception&) {
    // No settings yet (or unreadable ones): the configured paths are all there is.
  }
  add(working_path);
  add(production_path);
  for (const auto& clone : clones) {
    // The try sits inside the loop so that a failure in one clone does not keep the later ones
    // from being cleaned.
    try {
      LogRemoved("Removed stale git lock files", clone, RemoveStaleGitLocks(clone));
      LogRemoved("Removed orphaned temporary files", clone, RemoveOrphanedTempFiles(clone));
    } catch (const std::exception& e) {
      logging::Warn("Start-up clean-up of a clone failed", {{"clone", clone}, {"error", e.what()}});
    }
  }
}

}  // namespace dovretan::gitops
