// jemalloc's options, read as it starts (MALLOC_CONF in the environment adds to them and wins).
// By itself jemalloc gives freed pages back to the kernel only while the process goes on
// allocating, so an idle server would keep for good what a burst of large answers took (hundreds
// of MiB for parallel lists of a large fleet). Its background threads return them within its
// decay time (10 s for dirty pages) whatever the server does.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true";
}
