#pragma once
// Centroid-linkage agglomerative clustering of n points of dimension d (Müllner's generic
// algorithm with nearest-neighbour candidates and a binary min-heap). It keeps the points,
// the (n − 1) × d centroids and arrays of about 2n entries: never an n × n distance matrix.
//
// The output is the linkage matrix in the usual four-column layout: row k merges the
// smaller and larger node ids, at the Euclidean distance between their centroids, into
// node n + k of the given number of points. Centroid linkage can produce inversions (a later
// merge lower than an earlier one).

#include <cstddef>
#include <cstdint>

namespace sonvale {

/// Status codes of the linkage routine.
enum : std::int32_t {
    fastclusterSuccess = 0,         // also for n = 0 and n = 1, where nothing is written
    fastclusterInvalidArgument = 1, // null pointer, or d = 0 with n >= 1
    fastclusterTooLarge = 2,        // n or d of 2^31 or more
    fastclusterOutputTooSmall = 3,  // fewer than 4n − 4 output doubles
    fastclusterOutOfMemory = 4,
    fastclusterNumericFailure = 5,  // a distance came out as NaN, or another standard failure
    fastclusterUnknownFailure = 255,
};

/// Writes the (n − 1) × 4 linkage matrix of the row-major n × d points into `output`
/// (`outputCount` doubles available) and returns a status above. Keeps no state; may run on
/// any thread.
std::int32_t fastcluster_compute_centroid_linkage(const double* data, std::size_t n, std::size_t d, double* output,
                                                  std::size_t outputCount);

}  // namespace sonvale
