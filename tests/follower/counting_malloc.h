// Every allocation of the program counted while `counting` is set, and the bytes the heap
// holds (`live_bytes`, by malloc_usable_size) all the time: glibc's malloc, calloc, realloc
// and free replaced by ones that forward to glibc's own entry points. Include it in one
// source file of a program only. Where it cannot count (a sanitizer owns malloc, or malloc
// is not glibc's), VASH_COUNT_ALLOCATIONS is 0 and VASH_UNCOUNTED_BECAUSE says why.
#pragma once

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VASH_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VASH_SANITIZED)
#define VASH_COUNT_ALLOCATIONS 0
#define VASH_UNCOUNTED_BECAUSE "the sanitizer owns malloc"
#elif !defined(__GLIBC__)
#define VASH_COUNT_ALLOCATIONS 0
#define VASH_UNCOUNTED_BECAUSE "allocations are counted through glibc's malloc only"
#else
#define VASH_COUNT_ALLOCATIONS 1
#include <malloc.h>
namespace {
bool counting = false;
long allocations = 0;
long long live_bytes = 0;
long long usable(void* p) { return p ? static_cast<long long>(malloc_usable_size(p)) : 0; }
}  // namespace
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* malloc(size_t n) {
  if (counting) allocations++;
  void* p = __libc_malloc(n);
  live_bytes += usable(p);
  return p;
}
void* calloc(size_t n, size_t m) {
  if (counting) allocations++;
  void* p = __libc_calloc(n, m);
  live_bytes += usable(p);
  return p;
}
void* realloc(void* p, size_t n) {
  if (counting) allocations++;
  const long long before = usable(p);
  void* q = __libc_realloc(p, n);
  if (q || n == 0) live_bytes += usable(q) - before;  // failed: p is kept as it was
  return q;
}
void free(void* p) {
  live_bytes -= usable(p);
  __libc_free(p);
}
}
#endif
