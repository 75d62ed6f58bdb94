// Preloaded into a benchmark process: counts heap allocations, and separately
// those whose caller lies in one watched address range (the extension's code),
// so a run can show which allocations a render call makes itself.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
}

namespace {

std::atomic<std::uintptr_t> watch_begin{0}, watch_end{0};
std::atomic<unsigned long long> all_calls{0}, watched_calls{0}, watched_bytes{0};

void count(const void* caller, std::size_t size) {
    all_calls.fetch_add(1, std::memory_order_relaxed);
    auto at = reinterpret_cast<std::uintptr_t>(caller);
    if (at >= watch_begin.load(std::memory_order_relaxed) && at < watch_end.load(std::memory_order_relaxed)) {
        watched_calls.fetch_add(1, std::memory_order_relaxed);
        watched_bytes.fetch_add(size, std::memory_order_relaxed);
    }
}

void* checked(void* p) {
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void alloc_count_watch(std::uintptr_t begin, std::uintptr_t end) {
    watch_begin.store(begin);
    watch_end.store(end);
}

// calls by anyone, calls from the watched range, bytes asked for from it
__attribute__((visibility("default"))) void alloc_count_read(unsigned long long out[3]) {
    out[0] = all_calls.load();
    out[1] = watched_calls.load();
    out[2] = watched_bytes.load();
}

__attribute__((visibility("default"))) void* malloc(std::size_t size) {
    count(__builtin_return_address(0), size);
    return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(std::size_t n, std::size_t size) {
    count(__builtin_return_address(0), n * size);
    return __libc_calloc(n, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, std::size_t size) {
    count(__builtin_return_address(0), size);
    return __libc_realloc(p, size);
}

}  // extern "C"

// operator new is called straight from the extension's code, so its caller
// is the one that matters; going through malloc above would name libstdc++.
void* operator new(std::size_t size) {
    count(__builtin_return_address(0), size);
    return checked(__libc_malloc(size));
}

void* operator new[](std::size_t size) {
    count(__builtin_return_address(0), size);
    return checked(__libc_malloc(size));
}
