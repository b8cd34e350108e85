#include "common/heap.hpp"

#include <malloc.h>

namespace velmar {

void return_large_buffers_to_the_system() {
    // A fixed bound also fixes the trim threshold at its default, so a heap's free top goes back too.
    (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace velmar
