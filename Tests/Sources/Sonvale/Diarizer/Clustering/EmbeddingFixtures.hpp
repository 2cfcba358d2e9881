#pragma once
// Embeddings with a known geometry for the speaker tests.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

namespace clusteringtest {

/// A 256-value unit vector along one axis.
inline std::vector<float> axis(std::size_t index, std::size_t size = 256) {
    std::vector<float> v(size, 0.0f);
    v[index] = 1.0f;
    return v;
}

/// A unit vector at cosine distance `distance` from axis(0), in the plane of axes 0 and 1.
inline std::vector<float> atDistanceFromAxis0(float distance, std::size_t size = 256) {
    std::vector<float> v(size, 0.0f);
    const float cosine = 1.0f - distance;
    v[0] = cosine;
    v[1] = std::sqrt(std::max(0.0f, 1.0f - cosine * cosine));
    return v;
}

inline std::chrono::system_clock::time_point at(int seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + seconds));
}

}  // namespace clusteringtest
