// Counts in messages, grouped by thousands with ',' as Python's format(n, ",") writes them.
#pragma once
#include <cstdint>
#include <string>

namespace tamul {

inline std::string with_thousands(uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    const std::size_t lead = digits.size() % 3;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (i + 3 - lead) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

}  // namespace tamul
