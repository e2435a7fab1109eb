// Thread-count rules, split rules, logical blocks and first-failure capture. No Python here: what
// touches the interpreter (its lock, its signals, raising a failure) is in tamul/py/section.h.
//
// A section of T logical blocks runs block(b) for every b in [0, T) exactly once, whatever team the
// OpenMP runtime grants (OMP_THREAD_LIMIT, OMP_DYNAMIC and nesting can give fewer threads than asked).
// Per-block state is indexed by block number, never by omp_get_thread_num(), so results depend on T
// alone. Blocks of one section must not wait for each other (no barriers inside a block).
#pragma once
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <utility>

#include "tamul/allocation.h"

namespace tamul {

// ---- thread-count rules -------------------------------------------------------------------------

// Clamped: t = min(num_threads, work items); t >= 2 runs parallel, t <= 1 (0 included) serially.
inline uint32_t clamped_threads(uint32_t num_threads, uint64_t work_items) {
    return static_cast<uint32_t>(std::min<uint64_t>(num_threads, work_items));
}
inline bool runs_parallel(uint32_t clamped) { return clamped >= 2; }

// Serial-at-one: 1 runs serially; any other value runs a section, 0 meaning the default team size.
inline bool serial_at_one(uint32_t num_threads) { return num_threads == 1; }

// The runtime's default team size stands in for 0.
inline uint32_t default_if_zero(uint32_t num_threads) {
    return num_threads != 0 ? num_threads : static_cast<uint32_t>(std::max(1, omp_get_max_threads()));
}

// What a function's thread rule makes of its num_threads: the serial path, or a section of `blocks`
// logical blocks. Each rule is one named constructor, so a call site states its rule in one word.
struct Threads {
    uint32_t blocks;  // blocks of the section (1 on the serial path)
    bool serial;

    // min(num_threads, items) blocks; fewer than 2 run serially.
    static Threads clamped(uint32_t num_threads, uint64_t items) {
        const uint32_t t = clamped_threads(num_threads, items);
        return runs_parallel(t) ? Threads{t, false} : Threads{1, true};
    }
    // 1 runs serially; any other value a section of that many blocks, 0 the default team size.
    static Threads serial_at_one(uint32_t num_threads) {
        return tamul::serial_at_one(num_threads) ? Threads{1, true} : Threads{default_if_zero(num_threads), false};
    }
    // Always a section, of num_threads blocks (0: the default team size).
    static Threads always_parallel(uint32_t num_threads) { return {default_if_zero(num_threads), false}; }

    // The variant of a rule that first clamps to its work items: no more blocks than items.
    Threads at_most(uint64_t items) const { return serial ? *this : Threads{clamped_threads(blocks, items), false}; }
};

// The largest physical team ever started: a few times the core count. More logical blocks than this
// share threads; a huge num_threads must not make the runtime fail to create threads.
inline uint32_t physical_thread_cap() {
    static const uint32_t cap = static_cast<uint32_t>(std::max(4, 4 * omp_get_num_procs()));
    return cap;
}

// ---- split rules --------------------------------------------------------------------------------
//
// A split gives block b of `blocks` its contiguous share [begin, end) of the items, and whole() the
// range the serial path runs. Each rule keeps its own arithmetic: a boundary that moves by one item
// changes which block adds which value, and so floating-point sums.

struct Share {
    uint64_t begin, end;
};

// Block b's share of n items split into `blocks` contiguous shares of ceil(n / blocks).
inline Share equal_share(uint64_t n, uint32_t blocks, uint32_t b) {
    const uint64_t chunk = (n + blocks - 1) / blocks;
    const uint64_t begin = std::min<uint64_t>(static_cast<uint64_t>(b) * chunk, n);
    const uint64_t end = b + 1 == blocks ? n : std::min<uint64_t>(begin + chunk, n);
    return {begin, std::max(begin, end)};
}

// Equal shares: ceil(n / blocks) items each, the last shares short or empty.
struct EqualShares {
    uint64_t n;
    Share whole() const { return {0, n}; }
    Share share(uint32_t b, uint32_t blocks) const { return equal_share(n, blocks, b); }
};

// Remainder shares, as a static schedule deals them: floor(n / blocks) items each, the first
// n mod blocks blocks one more.
struct RemainderShares {
    uint64_t n;
    Share whole() const { return {0, n}; }
    Share share(uint32_t b, uint32_t blocks) const {
        const uint64_t q = n / blocks, extra = n % blocks;
        const uint64_t begin = b * q + std::min<uint64_t>(b, extra);
        return {begin, begin + q + (b < extra ? 1 : 0)};
    }
};

// Proportional shares: b x n / blocks up to (b + 1) x n / blocks, the last ending at n (64-bit
// products of 32-bit counts, so none overflows).
struct ProportionalShares {
    uint32_t n;
    Share whole() const { return {0, n}; }
    Share share(uint32_t b, uint32_t blocks) const {
        const uint64_t begin = static_cast<uint64_t>(b) * n / blocks;
        const uint64_t end = b + 1 == blocks ? n : static_cast<uint64_t>(b + 1) * n / blocks;
        return {begin, end};
    }
};

// Stored-value balance: the rows of `rows` a row-pointer array describes, block b taking the range
// that offsets(b, blocks) draws (bemtor's get_thread_offset, through its table: see
// bemtor::stored_value_shares).
template <class Offsets>
struct StoredValueShares {
    uint64_t rows;
    Offsets offsets;  // (b, blocks) -> {start, end}
    Share whole() const { return {0, rows}; }
    Share share(uint32_t b, uint32_t blocks) const {
        const auto range = offsets(b, blocks);
        return {range.start, range.end};
    }
};

// ---- failures inside a section ------------------------------------------------------------------

enum class Failure : int { none = 0, no_memory = 1, interrupted = 2, other = 3 };

// The first failure of a section, recorded atomically by whichever block meets it. Workers never call
// the Python API; the calling thread turns the record into an exception after the join
// (py::raise_failure).
class FirstFailure {
public:
    // Returns true when this call was the first to record.
    bool record(Failure f) {
        int expected = 0;
        return code_.compare_exchange_strong(expected, static_cast<int>(f), std::memory_order_acq_rel);
    }
    bool failed() const { return code_.load(std::memory_order_acquire) != 0; }
    Failure get() const { return static_cast<Failure>(code_.load(std::memory_order_acquire)); }

    // Inside a catch handler: records the exception being handled, a failed allocation as no_memory and
    // anything else as other, keeping it (when its record came first) to be thrown again after the join.
    void record_current_exception() noexcept {
        if (handling_allocation_failure()) {
            record(Failure::no_memory);
        } else if (record(Failure::other)) {
            thrown_ = std::current_exception();
        }
    }

    // After the join, on the calling thread: throws again the exception a block let out, if the first
    // failure was one, so that the face's net reports it as it would on the serial path.
    void rethrow_if_thrown() const {
        if (thrown_) std::rethrow_exception(thrown_);
    }

private:
    std::atomic<int> code_{0};
    std::exception_ptr thrown_;  // written only by the first recorder
};

// A first failure that carries what its caller needs to word the exception. Only the block whose
// record came first writes the payload; it is read after the join.
template <class Payload>
class FirstFailureWith : public FirstFailure {
public:
    using FirstFailure::record;
    bool record(Failure f, Payload payload) {
        if (!FirstFailure::record(f)) return false;
        payload_ = std::move(payload);
        return true;
    }
    const Payload& payload() const { return payload_; }

private:
    Payload payload_{};
};

// ---- logical blocks -----------------------------------------------------------------------------

namespace detail {
// Set on the threads a section started (for the time they run its blocks), never on the thread that
// started it.
inline thread_local bool section_member = false;

class MemberMark {
public:
    explicit MemberMark(bool member) : previous_(section_member) { section_member = previous_ || member; }
    ~MemberMark() { section_member = previous_; }
    MemberMark(const MemberMark&) = delete;
    MemberMark& operator=(const MemberMark&) = delete;

private:
    bool previous_;
};
}  // namespace detail

// True on the thread that started the current section (the one that holds the interpreter's thread
// state) and outside sections; false on every thread a section started, OpenMP's or plain ones: only
// the calling thread may check for signals.
inline bool is_calling_thread() { return !detail::section_member; }

// Runs block(b); no C++ exception leaves it (a parallel region must not be left by one): it is recorded,
// a failed allocation (a container past its largest size too) as no_memory, anything else kept to be
// thrown again on the calling thread.
template <class Block>
void run_one_block(Block& block, uint32_t b, FirstFailure& failure) noexcept {
    try {
        block(b);
    } catch (...) {
        failure.record_current_exception();
    }
}

// Runs block(b) for b = 0 .. num_blocks - 1, each exactly once, on at most physical_thread_cap()
// threads. A C++ exception escaping a block is recorded in `failure` (a failed allocation as no_memory)
// instead of leaving the parallel region; that block stops, the others go on.
template <class Block>
void run_blocks(uint32_t num_blocks, FirstFailure& failure, Block&& block) {
    if (num_blocks == 0) return;
    const int team = static_cast<int>(std::min(num_blocks, physical_thread_cap()));
#pragma omp parallel num_threads(team)
    {
        // Thread 0 of the team is the thread that started it.
        const detail::MemberMark mark(omp_get_thread_num() != 0);
        // 64-bit block counter: with num_blocks near 2^32, a 32-bit b + granted would wrap and rerun blocks.
        const uint64_t granted = static_cast<uint64_t>(omp_get_num_threads());
        for (uint64_t b = static_cast<uint64_t>(omp_get_thread_num()); b < num_blocks; b += granted)
            run_one_block(block, static_cast<uint32_t>(b), failure);
    }
}

}  // namespace tamul
