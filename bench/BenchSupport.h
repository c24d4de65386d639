#pragma once

// What every benchmark reports the same way: a ratio as the spread of the
// ratios of interleaved pairs (each pair ran one after the other under the
// same load), never as a ratio of medians or a best of runs.

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace quillmere::bench {

struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

inline Spread spreadOf(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double middle = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), middle, values.back()};
}

// "0.91 / 1.02 / 1.10x (min / median / max of 11 pairs)"
inline std::string ratioText(const std::vector<double> &ratios)
{
    const Spread s = spreadOf(ratios);
    char text[128];
    std::snprintf(text, sizeof text, "%.2f / %.2f / %.2fx (min / median / max of %zu pairs)", s.min, s.median, s.max,
                  ratios.size());
    return text;
}

// The ratios of two series measured pair by pair: ours[i] / theirs[i].
inline std::vector<double> pairRatios(const std::vector<double> &ours, const std::vector<double> &theirs)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i)
        if (theirs[i] > 0)
            ratios.push_back(ours[i] / theirs[i]);
    return ratios;
}

// The first `count` cores of the process's own set.
inline cpu_set_t firstCores(const cpu_set_t &all, int count)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < count; ++c) {
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &set);
            ++taken;
        }
    }
    return set;
}

} // namespace quillmere::bench
