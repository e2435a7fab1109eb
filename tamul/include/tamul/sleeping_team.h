// run_blocks_sleeping: run_blocks on plain threads that sleep, rather than spin, while they wait.
//
// An OpenMP team's threads spin for a while at the end of a region and between regions. For sections
// that alternate with long serial steps (sorts, array creation, work under the interpreter lock), or
// whose threads wait in system calls, those spinning threads take the cores from the thread that works,
// and on a loaded machine a larger team is then slower than a small one. These threads are started for
// the section and joined at its end, so nothing of them spins; starting them costs some tens of
// microseconds each, which only sections of real work can afford.
//
// Same contract as run_blocks: block(b) runs exactly once for every b in [0, num_blocks), on at most
// physical_thread_cap() threads (the calling thread among them), blocks never wait for each other, and
// a C++ exception escaping a block is recorded in `failure`. `max_threads` bounds the threads started
// (a section with little work runs its blocks on fewer threads, the calling thread alone at 1; the
// blocks and their results are the same). When threads cannot be started, the calling thread runs their
// blocks too.
#pragma once
#include <algorithm>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

#include "tamul/parallel.h"

namespace tamul {

template <class Block>
void run_blocks_sleeping(uint32_t num_blocks, FirstFailure& failure, Block&& block, uint32_t max_threads = UINT32_MAX) {
    if (num_blocks == 0) return;
    const uint32_t team = std::max(1u, std::min({num_blocks, physical_thread_cap(), max_threads}));
    // Member m runs blocks m, m + team, m + 2 team, ...
    const auto member = [&](uint32_t m) noexcept {
        for (uint64_t b = m; b < num_blocks; b += team)  // 64 bits: no wrap-around near 2^32 blocks
            run_one_block(block, static_cast<uint32_t>(b), failure);
    };
    // A started thread is a member of the section, not its calling thread.
    const auto started_member = [&](uint32_t m) noexcept {
        const detail::MemberMark mark(true);
        member(m);
    };
    std::vector<std::thread> threads;
    uint32_t started = 1;  // member 0 is the calling thread
    try {
        threads.reserve(team - 1);
        for (; started < team; ++started) threads.emplace_back(started_member, started);
    } catch (...) {  // no memory or no more threads: the members not started run here
    }
    member(0);
    for (uint32_t m = started; m < team; ++m) member(m);
    for (std::thread& t : threads) t.join();
}

}  // namespace tamul
