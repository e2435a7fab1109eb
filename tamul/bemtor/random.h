// PCG32: 64-bit linear congruential state, XSH-RR output. The caller owns every state.
#pragma once
#include <cmath>
#include <cstdint>

namespace tamul::bemtor {

inline constexpr uint64_t pcg_multiplier = 6364136223846793005ULL;
inline constexpr uint64_t pcg_increment = 1442695040888963407ULL;

// The state of the reference seeding (state 0, step, add seed, step): seed x M + INC x (M + 1).
inline uint64_t srand(uint64_t seed) { return seed * pcg_multiplier + 0x1A08EE1184BA6D32ULL; }

// 32 random bits, computed from the state before the step.
inline uint32_t rand(uint64_t* state) {
    const uint64_t s = *state;
    *state = s * pcg_multiplier + pcg_increment;
    const uint32_t x = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
    const uint32_t r = static_cast<uint32_t>(s >> 59);
    return (x >> r) | (x << ((32 - r) & 31));
}

// Uniform in [0, n) by multiply-and-shift with rejection; the threshold's division happens only when
// the first draw lands in the biased zone. n = 0 returns 0 after one step.
inline uint32_t randint(uint32_t n, uint64_t* state) {
    uint64_t m = static_cast<uint64_t>(rand(state)) * n;
    uint32_t low = static_cast<uint32_t>(m);
    if (low < n) {
        const uint32_t threshold = static_cast<uint32_t>(-n) % n;
        while (low < threshold) {
            m = static_cast<uint64_t>(rand(state)) * n;
            low = static_cast<uint32_t>(m);
        }
    }
    return static_cast<uint32_t>(m >> 32);
}

// float32 in [0, 1]: outputs from 2^32 - 128 up round to 2^32, so 1.0 occurs.
inline float random_uniform(uint64_t* state) { return static_cast<float>(rand(state)) * 0x1p-32f; }

// One standard normal value, the cosine branch of Box-Muller.
inline float random_normal(uint64_t* state) {
    float u1;
    do {
        u1 = random_uniform(state);
    } while (u1 == 0.0f);
    const float u2 = random_uniform(state);
    const float radius = static_cast<float>(std::sqrt(static_cast<double>(::logf(u1)) * -2.0));
    const float angle = static_cast<float>(static_cast<double>(u2) * 6.283185307179586);
    return ::cosf(angle) * radius;
}

}  // namespace tamul::bemtor
