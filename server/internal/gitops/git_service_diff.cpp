// GitService: uncommitted changes and commit patches as text.
#include <algorithm>

#include "server/internal/gitops/git_internal.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/gitops/yaml_file.h"

namespace dovretan::gitops {

using namespace internal;  // NOLINT(build/namespaces): package-internal helpers

namespace {

// Loads the content of path from tree; empty when the tree lacks it or it is not a file.
std::string BlobAtPath(git_repository* repo, git_tree* tree, const std::string& path) {
  // A null tree is how GetDiff passes a repository whose HEAD has no commit yet, so every path
  // then has an empty old side.
  if (tree == nullptr) return {};
  git_tree_entry* e = nullptr;
  if (git_tree_entry_bypath(&e, tree, path.c_str()) < 0) {
    git_error_clear();
    return {};
  }
  TreeEntryPtr entry(e);
  // A directory or a submodule can sit under the same path, and neither has text to compare.
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return {};
  git_blob* b = nullptr;
  if (git_blob_lookup(&b, repo, git_tree_entry_id(entry.get())) < 0) {
    git_error_clear();
    return {};
  }
  BlobPtr blob(b);
  // The size is passed explicitly because blob content may hold NUL bytes and is not to be read as
  // a C string.
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                     static_cast<size_t>(git_blob_rawsize(blob.get())));
}

// One side of a hunk header. A count of one is left out, as unified diffs allow: start 4 with
// count 1 gives "4", and start 4 with count 3 gives "4,3".
std::string FormatRange(size_t start, size_t count) {
  if (count == 1) return std::to_string(start);
  return std::to_string(start) + "," + std::to_string(count);
}

// Unified hunks (3 lines of context, no file-name lines) from old_text to new_text. Each text
// counts as its lines with a line feed added to the last piece, so a text ending in a line feed
// gains an empty last line and an empty text is one empty line.
std::string UnifiedHunks(const std::string& old_text, const std::string& new_text) {
  // For an empty old text and a new text "x\ny\n" the compared buffers are "\n" and "x\ny\n\n".
  // The shared empty last line becomes context, so the header reads "@@ -1 +1,3 @@". Two equal
  // texts give no hunk and an empty result.
  std::string a = old_text + "\n";
  std::string b = new_text + "\n";
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.context_lines = 3;
  opts.interhunk_lines = 0;
  // Without this flag libgit2 would treat content with NUL bytes as binary and report no hunks or
  // lines for it.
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
    // The content is not NUL-terminated and already includes its line feed, so it is appended by
    // length and nothing is added after it.
    o->append(l->content, l->content_len);
    return 0;
  };
  int rc = git_diff_buffers(a.data(), a.size(), nullptr, b.data(), b.size(), nullptr, &opts,
                            nullptr, nullptr, hunk_cb, line_cb, &out);
  if (rc < 0) throw GitError(rc, "");
  return out;
}

}  // namespace

// Compares HEAD with the working directory, so staged and unstaged edits to a file appear as one
// change. An empty file argument selects every changed path; otherwise only an exact match is
// kept, and a path without changes gives an empty string.
std::string GitService::GetDiff(const std::string& repo_path, const std::string& file) {
  std::lock_guard lock(locks_->For(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  StatusListPtr list = ComputeStatus(repo.get());
  std::vector<StatusEntry> entries = StatusEntries(list.get());

  TreePtr head_tree;
  {
    git_oid oid;
    git_commit* c = nullptr;
    git_tree* t = nullptr;
    // The chain stops at the first failure and leaves head_tree null, which is normal before the
    // first commit. The tree holds its own reference, so the commit can be freed here, and freeing
    // a null commit does nothing.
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
      // A file that cannot be read counts as empty text, so one such file does not end the whole
      // listing.
      new_text.clear();
    }
    bool deleted = IsDeleted(e.flags);
    // A path that already has content in HEAD gets the ordinary header even if its flags say
    // added.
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
      // An entry whose texts are equal, such as a new empty file, has no hunks and gets one blank
      // line after its header.
      if (hunks.empty() || hunks.back() != '\n') hunks += "\n";
      out += hunks;
    } catch (const Error& err) {
      // UnifiedHunks throws on failure; the message takes the place of this file's hunks and the
      // remaining files are still printed.
      out += std::string("(diff failed: ") + err.what() + ")\n";
    }
  }
  return out;
}

std::string GitService::GetCommitDiff(const std::string& repo_path, const std::string& hash) {
  std::lock_guard lock(locks_->For(repo_path));
  RepoPtr repo = OpenRepo(repo_path);
  git_oid oid = DecodeHash(hash);
  git_commit* c = nullptr;
  int rc = git_commit_lookup(&c, repo.get(), &oid);
  CommitPtr commit(c);
  if (rc < 0) {
    Error e = GitError(rc, "commit not found");
    // Whatever code GitError chose, the caller sees kNotFound with the original message.
    throw Error(Code::kNotFound, e.message());
  }

  git_tree* own = nullptr;
  int own_rc = git_commit_tree(&own, commit.get());
  TreePtr tree(own);
  if (own_rc == 0 && git_commit_parentcount(commit.get()) > 0) {
    git_commit* p = nullptr;
    git_tree* pt = nullptr;
    // Only the first parent is compared, so a merge commit shows what it changed relative to the
    // branch it was made on.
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
  // The root argument is the directory with its trailing slash, so "docs/" and "a.md" give "+++
  // docs/a.md". Returning 0 lets the walk descend into subdirectories; submodule entries are not
  // blobs and are left out.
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

}  // namespace dovretan::gitops
