// A malloc for the tests that can refuse the dynamic loader's allocations,
// all of them, or those of a size and more, on command: preloaded into an
// interpreter, it shows what the process does when glibc cannot make a
// thread's thread-local data (which it allocates lazily, from the loader,
// for a module loaded after the thread started).
// Everything else goes to glibc's own allocator.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<bool> g_refuse{false};
std::atomic<bool> g_refuse_all{false};
std::atomic<size_t> g_refuse_from{0};  // 0: no size is refused
std::atomic<unsigned long> g_refused{0};
uintptr_t g_loader_begin = 0, g_loader_end = 0;

// The loader's code: the executable segment of the object the program's
// interpreter names.
int find_loader(struct dl_phdr_info* info, size_t, void*) {
    if (!info->dlpi_name || !strstr(info->dlpi_name, "ld-linux")) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        g_loader_begin = info->dlpi_addr + ph.p_vaddr;
        g_loader_end = g_loader_begin + ph.p_memsz;
    }
    return 1;
}

[[gnu::constructor]] void init() { dl_iterate_phdr(&find_loader, nullptr); }

bool refuse(void* caller, size_t n) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(caller);
    const size_t from = g_refuse_from.load(std::memory_order_relaxed);
    if (g_refuse_all.load(std::memory_order_relaxed) || (from && n >= from)) {
        g_refused.fetch_add(1);
        errno = ENOMEM;
        return true;
    }
    if (!g_refuse.load(std::memory_order_relaxed) || at < g_loader_begin || at >= g_loader_end) return false;
    g_refused.fetch_add(1);
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" {

// On: every allocation the loader asks for fails.
[[gnu::visibility("default")]] void morva_shim_refuse_loader(int on) { g_refuse.store(on != 0); }
// On: every allocation fails, whoever asks.
[[gnu::visibility("default")]] void morva_shim_refuse_all(int on) { g_refuse_all.store(on != 0); }
// Every allocation of at least `bytes` fails, whoever asks; 0: none for its size.
[[gnu::visibility("default")]] void morva_shim_refuse_from(size_t bytes) { g_refuse_from.store(bytes); }
// How many were refused so far, and whether the loader was found at all.
[[gnu::visibility("default")]] unsigned long morva_shim_refused() { return g_refused.load(); }
[[gnu::visibility("default")]] int morva_shim_found_loader() { return g_loader_end > g_loader_begin; }

[[gnu::visibility("default")]] void* malloc(size_t n) {
    if (refuse(__builtin_return_address(0), n)) return nullptr;
    return __libc_malloc(n);
}
[[gnu::visibility("default")]] void* calloc(size_t n, size_t size) {
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes)) bytes = SIZE_MAX;
    if (refuse(__builtin_return_address(0), bytes)) return nullptr;
    return __libc_calloc(n, size);
}
[[gnu::visibility("default")]] void* realloc(void* p, size_t n) {
    if (refuse(__builtin_return_address(0), n)) return nullptr;
    return __libc_realloc(p, n);
}
[[gnu::visibility("default")]] void* memalign(size_t align, size_t n) {
    if (refuse(__builtin_return_address(0), n)) return nullptr;
    return __libc_memalign(align, n);
}
[[gnu::visibility("default")]] void* aligned_alloc(size_t align, size_t n) {
    if (refuse(__builtin_return_address(0), n)) return nullptr;
    return __libc_memalign(align, n);
}
[[gnu::visibility("default")]] int posix_memalign(void** out, size_t align, size_t n) {
    if (refuse(__builtin_return_address(0), n)) return ENOMEM;
    void* p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
