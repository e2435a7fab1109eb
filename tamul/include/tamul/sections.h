// Early exits and interrupt check points inside parallel sections.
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

}  // namespace tamul
