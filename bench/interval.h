// A ratio of two programs' figures with its 95% interval. The benchmarks take their samples in
// turn (sample i of every program met the same moment of the machine), so the interval comes
// from resampling the sample numbers: a change of the machine's load falls on both sides alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace bench {

struct Interval {
    double value = 0, low = 0, high = 0;
    bool holds_one() const { return low <= 1.0 && 1.0 <= high; }
};

// The q-quantile of the samples picked by `picks` (all of them when empty).
inline double quantile(const std::vector<double>& samples, double q, const std::vector<std::size_t>& picks = {}) {
    std::vector<double> v;
    if (picks.empty()) {
        v = samples;
    } else {
        v.reserve(picks.size());
        for (std::size_t i : picks) v.push_back(samples[i]);
    }
    if (v.empty()) return 0;
    auto at = v.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), at, v.end());
    return *at;
}

// `figure` of all n sample numbers, and the 2.5th and 97.5th percentiles of `figure` over
// `resamples` draws of n sample numbers with replacement.
inline Interval bootstrap(std::size_t n, const std::function<double(const std::vector<std::size_t>&)>& figure,
                          int resamples = 1000) {
    Interval r;
    std::vector<std::size_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = i;
    r.value = figure(all);
    if (n == 0) return r;
    std::mt19937_64 random(20261225);
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    std::vector<double> figures;
    std::vector<std::size_t> draw(n);
    for (int k = 0; k < resamples; ++k) {
        for (auto& i : draw) i = pick(random);
        figures.push_back(figure(draw));
    }
    r.low = quantile(figures, 0.025);
    r.high = quantile(figures, 0.975);
    return r;
}

// The q-quantile of `a` over that of `b`, both taken in turn with the same sample numbers.
inline Interval ratio(const std::vector<double>& a, const std::vector<double>& b, double q = 0.5) {
    std::size_t n = std::min(a.size(), b.size());
    return bootstrap(n, [&](const std::vector<std::size_t>& picks) {
        double below = quantile(b, q, picks);
        return below > 0 ? quantile(a, q, picks) / below : 0.0;
    });
}

// "0.87 [0.85-0.89]", and "within noise" when the interval holds 1.0.
inline std::string interval_text(const Interval& r) {
    char text[96];
    std::snprintf(text, sizeof text, "%.2f [%.2f-%.2f]%s", r.value, r.low, r.high, r.holds_one() ? " within noise" : "");
    return text;
}

}  // namespace bench
