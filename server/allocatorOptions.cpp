// The allocator's settings, read by jemalloc when the process starts.
//
// Freed memory goes back to the system on a timer, on a thread of its own:
// without it, pages freed by a burst of work stay resident until the same
// arena allocates again, which a server gone quiet never does. One thread,
// so the server's thread count does not grow with the arenas in use. Blocks
// of 256 KiB and more (a client's long line, a decoded picture) go back as
// soon as they are freed, as they did when glibc mapped them.
extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,max_background_threads:1,oversize_threshold:262144";
}
