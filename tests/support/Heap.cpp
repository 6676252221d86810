#include "tests/support/Heap.hpp"

#include <malloc.h>

// A sanitiser replaces malloc, and only its own count sees what is allocated.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUENMARK_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUENMARK_SANITIZER_HEAP 1
#endif
#endif
#ifdef QUENMARK_SANITIZER_HEAP
// From the sanitiser's runtime; its header does not come with every compiler.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace quenmark::test {

std::size_t heapInUse() {
#ifdef QUENMARK_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace quenmark::test
