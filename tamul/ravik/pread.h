// Exact positional reads with retries, and the equal shares in which the reader splits its work.
//
// The read call, the wait and the interrupt poll come from the caller's policy, so that the same loop
// runs on a file descriptor in the module and on a scripted reader in the tests.
#pragma once
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "tamul/policy.h"

namespace tamul::ravik {

// A reader's policy: read_at reads like pread (-1 with errno set), wait_us sleeps, and check_signals
// takes at most one pending interrupt byte, false once the call is interrupted.
template <class P>
concept ReadPolicy = KernelPolicy<P> && requires(P& policy, void* buffer, std::size_t bytes, uint64_t offset,
                                                 uint32_t microseconds) {
    { policy.read_at(buffer, bytes, offset) } -> std::same_as<ssize_t>;
    policy.wait_us(microseconds);
};

// Reads are issued in slices of at most 32 MiB, which bounds the time between two interrupt polls.
inline constexpr uint64_t max_slice_bytes = uint64_t{1} << 25;
// EAGAIN is retried 50 times (waits of 2, 3, ..., 51 ms), EIO 6 times (20, 40, ..., 640 ms).
inline constexpr uint32_t again_retry_limit = 50;
inline constexpr uint32_t io_retry_limit = 6;

// Why a call's reads stopped: 0 while none failed, unexpected_eof when the file ended before the bytes
// asked for, otherwise the errno of the failed read. Every thread stores by exchange, so the failure
// stored last is the one reported.
inline constexpr int32_t unexpected_eof = -1;
using ErrorCell = std::atomic<int32_t>;

inline uint32_t again_wait_us(uint32_t retries_so_far) { return 2000 + 1000 * retries_so_far; }
inline uint32_t io_wait_us(uint32_t retry) { return (10u << retry) * 1000; }

// Reads:  `size` bytes of the file from `offset`, in slices of at most max_slice_bytes
// Writes: buffer[0, size), or records in `error` why that was impossible (a short read continues at the
//         advanced offset; EINTR is retried at once, EAGAIN and EIO after the waits above, counted over
//         the whole call; anything else, or exhausted retries, is recorded)
// Returns without recording anything as soon as a poll after a slice finds the call interrupted.
// A size of 0 reads and polls nothing. Returns true when all bytes were read (also when the poll after
// the last slice finds the interrupt: the bytes are in place). `done` counts the bytes in place, on
// entry too, so that a read stopped by an interrupt can resume where it stopped.
template <ReadPolicy P>
bool pread_all(P& policy, uint8_t* buffer, uint64_t size, uint64_t offset, ErrorCell& error, uint64_t& done) {
    uint32_t again_retries = 0, io_retries = 0;
    while (done < size) {
        const uint64_t slice = std::min(size - done, max_slice_bytes);
        const ssize_t n = policy.read_at(buffer + done, static_cast<std::size_t>(slice), offset + done);
        if (n > 0) {
            done += std::min(static_cast<uint64_t>(n), slice);
            if (!policy.check_signals()) return done == size;
            continue;
        }
        if (n == 0) {
            error.exchange(unexpected_eof, std::memory_order_acq_rel);
            return false;
        }
        const int code = errno;
        if (code == EINTR) continue;
        if (code == EAGAIN && again_retries + 1 <= again_retry_limit) {
            policy.wait_us(again_wait_us(again_retries));
            ++again_retries;
            continue;
        }
        if (code == EIO && ++io_retries <= io_retry_limit) {
            policy.wait_us(io_wait_us(io_retries));
            continue;
        }
        error.exchange(code, std::memory_order_acq_rel);
        return false;
    }
    return true;
}

template <ReadPolicy P>
bool pread_all(P& policy, uint8_t* buffer, uint64_t size, uint64_t offset, ErrorCell& error) {
    uint64_t done = 0;
    return pread_all(policy, buffer, size, offset, error, done);
}

// Share t of n items among T: [t * n / T, (t + 1) * n / T), the products formed in 128 bits so that they
// cannot overflow for any n.
struct Range {
    uint64_t begin, end;
    uint64_t size() const { return end - begin; }
};
inline uint64_t share_bound(uint64_t t, uint64_t n, uint64_t T) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(t) * n / T);
}
inline Range share_of(uint32_t t, uint64_t n, uint32_t T) { return {share_bound(t, n, T), share_bound(t + 1ull, n, T)}; }

}  // namespace tamul::ravik
