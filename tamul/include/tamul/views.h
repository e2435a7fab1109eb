// The plain structs passed through native function tables: no Python, so kernels can use them.
#pragma once
#include <cstdint>

namespace tamul::capi {

// A view passed through a table: data address and element count, one struct for every element type.
struct view {
    void* data;
    uint64_t size;
};
struct const_view {
    const void* data;
    uint64_t size;
};
// A (start, end) pair of rows.
struct thread_range {
    uint32_t start;
    uint32_t end;
};

}  // namespace tamul::capi
