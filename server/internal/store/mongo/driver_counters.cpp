// libmongoc initializes itself as the process loads it, before main, and keeps its performance
// counters in a shared-memory file /dev/shm/mongoc-<pid> that nothing removes: every process that
// loads the driver (each server start, each command-line call, each killed process) would leave
// one behind, and a later process given a leftover's pid writes "Falling back to malloc for
// counters." to its standard error. The driver reads its opt-out (MONGOC_DISABLE_SHM) before an
// executable could set it, so the file's name is removed instead, as soon as the executable's own
// initialization runs: the counters stay mapped in this process, and no file outlives it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Whether this process maps the file at `path`, as /proc/self/maps lists it: a leftover of an
// earlier process with this pid is not mapped here and belongs to nobody alive.
bool Mapped(const char* path) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  bool found = false;
  char* line = nullptr;
  size_t cap = 0;
  const size_t n = std::strlen(path);
  for (ssize_t len; !found && (len = ::getline(&line, &cap, maps)) > 0;) {
    if (line[len - 1] == '\n') line[--len] = '\0';
    found = static_cast<size_t>(len) >= n && std::strcmp(line + len - n, path) == 0 &&
            (static_cast<size_t>(len) == n || line[len - n - 1] == ' ');
  }
  std::free(line);
  std::fclose(maps);
  return found;
}

void ForgetDriverCountersFile() {
  char name[32], path[48];
  std::snprintf(name, sizeof name, "/mongoc-%u", static_cast<unsigned>(::getpid()));
  std::snprintf(path, sizeof path, "/dev/shm%s", name);
  if (Mapped(path)) ::shm_unlink(name);
}

}  // namespace

// Named, so that every executable linking the store pulls this object in (CMakeLists.txt); the
// entry runs after every shared library's initializer.
extern "C" [[gnu::used, gnu::section(".init_array")]] void (*const dovretan_mongoc_counters)() =
    &ForgetDriverCountersFile;
