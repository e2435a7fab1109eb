// Weighted trimmed mean of M-values: a normalisation factor per pseudobulk sample against one reference
// sample. For every gene that both samples detect, M is the log2 ratio of their library-scaled counts
// and A their mean log2 expression; genes in the middle of both the M and the A ranking are averaged
// with weights of inverse approximate variance.
//
// Every step is float32 except where the element types of the counts (X) or of the library sizes (L)
// make it double, as each helper says; the mean's multiply-adds are fused by design.
#pragma once
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tamul/noinit.h"
#include "tamul/numeric.h"

namespace tamul::scalix {

template <class T>
inline constexpr bool is_double = std::is_same_v<T, double>;

// ---- library sizes --------------------------------------------------------------------------------

// 1 / size, divided in float64 and rounded (equal to a float32 division for float32 sizes).
template <class L>
inline float inverse_of(L size) {
    return static_cast<float>(1.0 / static_cast<double>(size));
}

// ref / size with ref already rounded to float32: a float32 division, or for float64 sizes a float64
// division of the widened ref.
template <class L>
inline float inverse_relative(float ref_size, L size) {
    if constexpr (is_double<L>)
        return static_cast<float>(static_cast<double>(ref_size) / size);
    else
        return ref_size / static_cast<float>(size);
}

// The effective library size: size x factor, in float64 for float64 sizes, else in float32.
template <class L>
inline float effective_size(L size, float factor) {
    if constexpr (is_double<L>)
        return static_cast<float>(static_cast<double>(factor) * size);
    else
        return static_cast<float>(size) * factor;
}

// ---- per-gene quantities ----------------------------------------------------------------------------

// log2(ref_count x inverse_ref_size); minus infinity for a count of 0 (such genes are never used).
template <class T>
inline float log_normalized(T ref_count, float inverse_ref_size) {
    if constexpr (is_double<T>)
        return static_cast<float>(std::log2(ref_count * static_cast<double>(inverse_ref_size)));
    else
        return ::log2f(static_cast<float>(ref_count) * inverse_ref_size);
}

// A = (log2(count x inverse_size) + log_normalized_ref) / 2.
template <class T>
inline float average_log(T count, float inverse_size, float log_normalized_ref) {
    if constexpr (is_double<T>)
        return static_cast<float>(
            (std::log2(count * static_cast<double>(inverse_size)) + static_cast<double>(log_normalized_ref)) * 0.5);
    else
        return (::log2f(static_cast<float>(count) * inverse_size) + log_normalized_ref) * 0.5f;
}

// M = log2((count / ref_count) x inverse_relative_size); for float64 counts the count is rounded to
// float32 first and the rest runs in float64.
template <class T>
inline float log_ratio(T count, T ref_count, float inverse_relative_size) {
    if constexpr (is_double<T>) {
        const double rounded = static_cast<double>(static_cast<float>(count));
        return static_cast<float>(std::log2(rounded / ref_count * static_cast<double>(inverse_relative_size)));
    } else {
        return ::log2f(static_cast<float>(count) / static_cast<float>(ref_count) * inverse_relative_size);
    }
}

// The approximate variance of a gene's M: 1 / count + 1 / ref_count in float64, less the float32 sum
// of the two inverse library sizes, rounded to float32.
template <class T>
inline float variance_of(T count, T ref_count, float total_inverse_size) {
    const double inverse_counts = 1.0 / static_cast<double>(count) + 1.0 / static_cast<double>(ref_count);
    return static_cast<float>(inverse_counts - static_cast<double>(total_inverse_size));
}

// ---- ranking --------------------------------------------------------------------------------------

// A float's bits mapped so that unsigned order is numeric order (NaN aside); -0 counts as +0, as the
// comparison values[a] < values[b] does.
inline uint32_t ordered_bits(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value + 0.0f);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// Sorts keys[0 .. n) by their high 32 bits: a stable least-significant-digit radix sort of three
// 11-bit digits, skipping digits that all keys share. Returns the array that holds the result (keys
// or spare, both of n entries).
inline uint64_t* sort_by_high_bits(uint64_t* keys, uint64_t* spare, uint32_t n) {
    constexpr uint32_t bins = 2048;
    if (n == 0) return keys;
    uint32_t counts[3][bins] = {};
    for (uint32_t p = 0; p < n; ++p) {
        const uint32_t key = static_cast<uint32_t>(keys[p] >> 32);
        ++counts[0][key & (bins - 1)];
        ++counts[1][(key >> 11) & (bins - 1)];
        ++counts[2][key >> 22];
    }
    uint64_t* from = keys;
    uint64_t* to = spare;
    for (uint32_t digit = 0; digit < 3; ++digit) {
        const uint32_t shift = 32 + 11 * digit;
        uint32_t* count = counts[digit];
        if (count[(from[0] >> shift) & (bins - 1)] == n) continue;  // one value of this digit
        uint32_t offset = 0;
        for (uint32_t b = 0; b < bins; ++b) offset += std::exchange(count[b], offset);
        for (uint32_t p = 0; p < n; ++p) to[count[(from[p] >> shift) & (bins - 1)]++] = from[p];
        std::swap(from, to);
    }
    return from;
}

// Reads:  values[0 .. n)
// Writes: ranks[0 .. n) = the 1-based average position of each value in ascending order (ties share
//         the mean of their positions); order and spare ([0 .. n) each) are scratch
// Cost:   a radix sort of n 64-bit keys, a value's ordered bits above its index, so equal values end up
//         adjacent. The values must be free of NaN (the callers keep only genes with finite M and an A
//         above the cut-off).
inline void rankdata(const float* values, uint64_t* order, uint64_t* spare, float* ranks, uint32_t n) {
    for (uint32_t p = 0; p < n; ++p) order[p] = static_cast<uint64_t>(ordered_bits(values[p])) << 32 | p;
    const uint64_t* sorted = sort_by_high_bits(order, spare, n);
    uint32_t a = 0;
    while (a < n) {
        const uint64_t value = sorted[a] >> 32;
        uint32_t e = a + 1;
        while (e < n && sorted[e] >> 32 == value) ++e;
        const float rank = static_cast<float>(std::fma(static_cast<double>(a) + e, 0.5, 0.5));
        for (uint32_t p = a; p < e; ++p) ranks[static_cast<uint32_t>(sorted[p])] = rank;
        a = e;
    }
}

// The inclusive rank window left after trimming floor(k x trim) genes at each end (float32 product,
// truncated toward zero); its two bounds are taken as unsigned 32-bit integers.
struct RankWindow {
    float lo, hi;
    bool holds(float rank) const { return lo <= rank && rank <= hi; }
};
inline RankWindow trimmed_window(uint32_t k, float trim) {
    const int64_t trimmed = truncate_to_int64(static_cast<float>(k) * trim, 0);
    const int64_t high = static_cast<int64_t>(k) - trimmed;
    return {static_cast<float>(low_bits<uint32_t>(trimmed + 1)), static_cast<float>(low_bits<uint32_t>(high))};
}

// ---- one sample ----------------------------------------------------------------------------------

// The scratch of one sample's factor, G entries each, sized once and reused for every sample.
template <class T>
struct WorkSet {
    noinit_vector<float> logR, absE, logR_rank, absE_rank;
    noinit_vector<T> counts, ref_counts;
    noinit_vector<uint64_t> order, spare;

    void resize(uint64_t G) {
        logR.resize(G);
        absE.resize(G);
        logR_rank.resize(G);
        absE_rank.resize(G);
        counts.resize(G);
        ref_counts.resize(G);
        order.resize(G);
        spare.resize(G);
    }
};

struct Trimming {
    float logratio_trim, sum_trim, A_cutoff;
};

// What a sample's factor reads besides its own row.
template <class T>
struct Reference {
    const T* counts;                  // the reference sample's row
    const float* log_normalized;      // log_normalized of each of its counts
    float inverse_size;               // 1 / its library size
};

// Reads:  the sample's row and the reference's, G genes
// Writes: only the work set; returns the sample's factor 2^(weighted mean of the used genes' M)
// Cost:   one pass over both rows and two radix sorts of the k kept genes.
//
// A gene is kept when both counts are non-zero, its A lies strictly above the cut-off and its M is
// finite (a zero library size makes M infinite, or NaN, for every gene). The factor is 1 when no kept
// M reaches 1e-6 in magnitude, and also when the weighted mean is not a number (no gene left in both
// rank windows, 0 / 0), so that one sample cannot turn every output of the call into NaN.
template <class T>
float sample_factor(const T* row, const Reference<T>& ref, uint64_t G, float inverse_size,
                    float inverse_relative_size, const Trimming& trim, WorkSet<T>& w) {
    uint32_t k = 0;
    bool large_enough_logR = false;
    for (uint64_t j = 0; j < G; ++j) {
        const T ref_count = ref.counts[j];
        if (ref_count == 0) continue;
        const T count = row[j];
        if (count == 0) continue;
        const float A = average_log(count, inverse_size, ref.log_normalized[j]);
        if (!(A > trim.A_cutoff)) continue;
        const float M = log_ratio(count, ref_count, inverse_relative_size);
        if (!std::isfinite(M)) continue;
        w.logR[k] = M;
        w.absE[k] = A;
        w.counts[k] = count;
        w.ref_counts[k] = ref_count;
        ++k;
        if (std::fabs(static_cast<double>(M)) >= 1e-6) large_enough_logR = true;
    }
    if (!large_enough_logR) return 1.0f;

    rankdata(w.logR.data(), w.order.data(), w.spare.data(), w.logR_rank.data(), k);
    rankdata(w.absE.data(), w.order.data(), w.spare.data(), w.absE_rank.data(), k);
    const RankWindow by_logR = trimmed_window(k, trim.logratio_trim);
    const RankWindow by_absE = trimmed_window(k, trim.sum_trim);

    const float total_inverse_size = inverse_size + ref.inverse_size;
    float weighted_sum = 0.0f, total_weight = 0.0f;
    for (uint32_t l = 0; l < k; ++l) {
        if (!by_logR.holds(w.logR_rank[l]) || !by_absE.holds(w.absE_rank[l])) continue;
        const float weight = 1.0f / variance_of(w.counts[l], w.ref_counts[l], total_inverse_size);
        weighted_sum = std::fmaf(weight, w.logR[l], weighted_sum);
        total_weight = total_weight + weight;
    }
    const float mean = weighted_sum / total_weight;
    if (std::isnan(mean)) return 1.0f;
    return ::exp2f(mean);
}

// Reads:  factors[0 .. S) and the library sizes
// Writes: factors[i] = size[i] x factors[i] x exp(-mean of ln factors), the geometric mean of the
//         factors rescaled to 1 (float32 log sum in index order)
template <class L>
void effective_library_sizes(float* factors, const L* library_size, uint32_t S) {
    float log_sum = 0.0f;
    for (uint32_t i = 0; i < S; ++i) log_sum += ::logf(factors[i]);
    const float scale = ::expf(-log_sum / static_cast<float>(S));
    for (uint32_t i = 0; i < S; ++i) factors[i] = scale * factors[i];
    for (uint32_t i = 0; i < S; ++i) factors[i] = effective_size(library_size[i], factors[i]);
}

}  // namespace tamul::scalix
