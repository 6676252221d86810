#pragma once

#include <cstddef>

namespace quenmark::test {

/// The bytes the process has allocated and not freed: the sanitiser's count under a sanitiser, which replaces
/// malloc, otherwise malloc's. Measure in a child process of its own, where nothing else allocates meanwhile.
std::size_t heapInUse();

}  // namespace quenmark::test
