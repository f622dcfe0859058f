// Automatic initialisation of local GitOps repositories at start-up ("local" mode).
//
// When nothing is configured, AutoInit creates a working and a production repository on local
// disk, each with one commit, and stores git settings that mark GitOps "ready", so that a new
// server works without any external repository. Runs once at start-up, alone.
#pragma once

#include <memory>
#include <string>

#include "common/clock.h"
#include "common/context.h"

namespace dovretan::store {
class DataStore;
class GitSettingsStore;
}  // namespace dovretan::store

namespace dovretan::gitops {

inline constexpr std::string_view kAutoInitCommitMessage = "Initial commit (auto-init)";
inline constexpr std::string_view kAutoInitStatusMessage =
    "Auto-configured with local repositories";

// Reads the settings; when they say "ready", or name a repository URL, does nothing. Otherwise
// (no document, or one without repository URL in any other status) ensures a repository at each
// path (EnsureGitRepo) and replaces the settings with a new document: both paths, branch "main",
// status "ready", the message kAutoInitStatusMessage, autoConfigured true, createdAt and
// updatedAt now.
// Throws: a settings read failure other than not-found (the stored document stays untouched);
// InvalidArgument for a path that is empty, relative or "/"; "auto-init git repo <path>: ..."
// for the first repository that cannot be made or is refused (EnsureGitRepo; a working
// repository made before stays), the settings then unchanged and never "ready";
// "auto-init: saving settings: ..." when the save fails.
void AutoInit(const Context& ctx, store::DataStore& ds, const std::string& working_path,
              const std::string& production_path,
              std::shared_ptr<const Clock> clock = SystemClock::Default());
void AutoInit(const Context& ctx, store::GitSettingsStore& settings,
              const std::string& working_path, const std::string& production_path,
              std::shared_ptr<const Clock> clock = SystemClock::Default());

inline constexpr std::string_view kInterruptedCloneMessage =
    "Clone interrupted by a server restart; empty the clone paths and initialise again";

// Start-up, before AutoInit: settings still saying "cloning" belong to an initialisation that a
// stop or crash cut short (no clone runs before start-up ends), so they are set to "error" with
// kInterruptedCloneMessage (updatedAt now) and a warning is logged. Any other document, none, or
// one that cannot be read is left as it is; a failed save is logged. Never throws.
void FailInterruptedClone(const Context& ctx, store::GitSettingsStore& settings,
                          std::shared_ptr<const Clock> clock = SystemClock::Default());

// Makes sure this server's repository exists at path. A path that is a symbolic link or not a
// directory is refused. When <path>/.git exists it must be a sound repository this server made:
// a real directory (no link, no file pointing elsewhere), writable, the repository of path
// itself, with HEAD on a commit whose first-parent history starts with kAutoInitCommitMessage by
// the server identity; anything else is refused (FailedPrecondition "repository path <path>
// ...; not taking it over ...") and left as it is. Otherwise creates the directory (0755, with
// ancestors) and builds a repository whose HEAD names refs/heads/master (core.symlinks=false),
// with an empty ".gitkeep" (0644) committed alone as kAutoInitCommitMessage signed by the server
// identity, in a temporary directory inside path; its .gitkeep and then its .git are moved into
// place, so a repository that an interruption cut short never appears at path (what is left of
// one is removed by the next call). Files already in the directory stay untracked. Throws with
// the failing step as context ("creating directory", "git init", "creating .gitkeep", "staging
// .gitkeep", "initial commit", "moving the repository into place").
void EnsureGitRepo(const std::string& path);

}  // namespace dovretan::gitops
