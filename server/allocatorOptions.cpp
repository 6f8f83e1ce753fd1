// The allocator's settings, read by jemalloc when the process starts.
//
// Freed memory goes back to the system on a timer, on a thread of its own:
// without it, pages freed by a burst of work stay resident until the same
// arena allocates again, which a server gone quiet never does. One thread,
// so the server's thread count does not grow with the arenas in use.
extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,max_background_threads:1";
}
