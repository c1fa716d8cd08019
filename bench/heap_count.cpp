// The counting allocator of the benchmarks. glibc's own allocator does the work (through its
// __libc_ entries); these definitions in the executable take the place of malloc and friends for
// every library of the process, Qt and the driver included.

#include "heap_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long long> allocations { 0 };

void Count()
{
    allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

long long HeapAllocations()
{
    return allocations.load(std::memory_order_relaxed);
}

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);

void *malloc(size_t size)
{
    Count();
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
    Count();
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size)
{
    Count();
    return __libc_realloc(p, size);
}

void free(void *p)
{
    __libc_free(p);
}
}

// operator new of the C++ library would reach malloc above as well; defined here so that it is
// counted whichever library the program was linked with.
void *operator new(size_t size)
{
    if (void *p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void *operator new[](size_t size)
{
    return operator new(size);
}

void operator delete(void *p) noexcept
{
    free(p);
}

void operator delete[](void *p) noexcept
{
    free(p);
}

void operator delete(void *p, size_t) noexcept
{
    free(p);
}

void operator delete[](void *p, size_t) noexcept
{
    free(p);
}
