// Early exits and interrupt checks inside parallel sections, and the static schedule.
//
// A section that can stop early shares one StopStatus: a block that finds the answer (or meets a
// failure) sets it, and every block reads it before each item (or chunk of items) and skips the rest.
// Interrupt checks inside a section are made by the calling thread (py::section_signals_ok).
#pragma once
#include <atomic>
#include <cstdint>

#include "tamul/parallel.h"

namespace tamul {

class StopStatus {
public:
    bool is_set() const { return flag_.load(std::memory_order_acquire) != 0; }
    void set() { flag_.store(1, std::memory_order_release); }

private:
    std::atomic<int> flag_{0};
};

// True after item k when the item ends a run of `interval` (a power of two): k = interval - 1,
// 2 interval - 1, ...
constexpr bool at_check_point(uint64_t k, uint64_t interval = 8192) {
    return (k & (interval - 1)) == interval - 1;
}

// Runs block(b, begin, end) for b = 0 .. blocks - 1 over contiguous equal shares of the items
// [0, n): the static schedule, one block of items per thread.
template <class Block>
void run_static_blocks(uint64_t n, uint32_t blocks, FirstFailure& failure, Block&& block) {
    run_blocks(blocks, failure, [&](uint32_t b) {
        const Share share = equal_share(n, blocks, b);
        block(b, share.begin, share.end);
    });
}

}  // namespace tamul
