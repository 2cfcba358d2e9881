/*
 * Builds the centroid-linkage merge tree of n points with d coordinates and writes n - 1 rows of
 * four doubles: the two joined nodes, their distance and the size of the new cluster. The entry
 * function checks arguments and turns exceptions into status codes around centroidLinkage. Points
 * are nodes 0 to n - 1, and merge k creates node n + k. Each active node but the first keeps its
 * nearest lower-numbered neighbour, and a heap yields the closest pair; a neighbour that has since
 * been merged away is looked up again only when its node reaches the top.
 */
#include "Sonvale/Diarizer/Offline/FastClusterWrapper/FastClusterWrapper.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <vector>

namespace sonvale {

namespace {

using Node = std::int32_t;

// The squared distance. Eight running sums break the chain of dependent additions so that
// the processor overlaps them (and the compiler may use vector registers); the order of
// summation differs from a single running sum only in the last bits.
inline double squaredDistance(const double* a, const double* b, std::size_t d) {
    double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t k = 0;
    for (; k + 8 <= d; k += 8) {
        for (std::size_t lane = 0; lane < 8; ++lane) {
            const double difference = a[k + lane] - b[k + lane];
            lanes[lane] += difference * difference;
        }
    }
    // Fewer than 8 coordinates remain, so lane stays in range: with d = 11, coordinates 8, 9 and
    // 10 go to lanes 0, 1 and 2.
    for (std::size_t lane = 0; k < d; ++k, ++lane) {
        const double difference = a[k] - b[k];
        lanes[lane] += difference * difference;
    }
    return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

// Thrown when a distance is NaN and turned into fastclusterNumericFailure by the entry function;
// it does not derive from std::exception, so it needs its own handler.
struct NumericFailure {};

// A binary min-heap of node ids keyed by their lower-bound distance, with each node's
// position recorded so that a node can be removed or replaced in place.
class NodeHeap {
public:
    // Holds the caller's key vector by reference, so that vector must outlive the heap, and a key
    // changed from outside must be followed by a sift. Position -1 marks a node that is not in the
    // heap.
    NodeHeap(std::vector<double>& keys, std::size_t nodes) : keys_(keys), position_(nodes, -1) {}

    void build(std::vector<Node> nodes) {
        heap_ = std::move(nodes);
        for (std::size_t p = 0; p < heap_.size(); ++p) position_[static_cast<std::size_t>(heap_[p])] = Node(p);
        // Starts at the last parent and works up to the root: 5 nodes start at position 1. The
        // index is signed so that the loop can end below 0 and is skipped for a heap of one.
        for (std::int64_t p = std::int64_t(heap_.size()) / 2 - 1; p >= 0; --p) siftDown(std::size_t(p));
    }
    Node top() const { return heap_.front(); }
    // Only for a key that has grown or stayed equal; a smaller key would have to move up instead.
    void siftDownNode(Node x) { siftDown(std::size_t(position_[std::size_t(x)])); }

    void remove(Node x) {
        const auto p = std::size_t(position_[std::size_t(x)]);
        const Node last = heap_.back();
        heap_.pop_back();
        position_[std::size_t(x)] = -1;
        if (p == heap_.size()) return;
        heap_[p] = last;
        position_[std::size_t(last)] = Node(p);
        // The last node fills the gap and may belong higher or lower. Comparing it with the
        // removed node's key settles the direction, so that key must still be unchanged in keys_.
        if (key(p) <= keys_[std::size_t(x)]) siftUp(p);
        else siftDown(p);
    }

    /// y takes x's place with the key v (stored as y's key).
    void replace(Node x, Node y, double v) {
        const auto p = std::size_t(position_[std::size_t(x)]);
        heap_[p] = y;
        position_[std::size_t(x)] = -1;
        position_[std::size_t(y)] = Node(p);
        const double old = keys_[std::size_t(x)];
        // This also sets the caller's lower bound for y, which is why centroidLinkage does not
        // store it for a created node itself.
        keys_[std::size_t(y)] = v;
        if (v <= old) siftUp(p);
        else siftDown(p);
    }

private:
    double key(std::size_t p) const { return keys_[std::size_t(heap_[p])]; }
    void swap(std::size_t p, std::size_t q) {
        std::swap(heap_[p], heap_[q]);
        position_[std::size_t(heap_[p])] = Node(p);
        position_[std::size_t(heap_[q])] = Node(q);
    }
    void siftDown(std::size_t p) {
        const std::size_t size = heap_.size();
        for (;;) {
            const std::size_t c = 2 * p + 1;
            if (c >= size) return;
            if (key(c) >= key(p)) {
                if (c + 1 < size && key(c + 1) < key(p)) {
                    swap(p, c + 1);
                    p = c + 1;
                    continue;
                }
                return;
            }
            if (c + 1 < size && key(c + 1) < key(c)) {
                swap(p, c + 1);
                p = c + 1;
            } else {
                swap(p, c);
                p = c;
            }
        }
    }
    void siftUp(std::size_t p) {
        while (p > 0) {
            const std::size_t parent = (p - 1) / 2;
            if (!(key(p) < key(parent))) return;
            swap(p, parent);
            p = parent;
        }
    }

    std::vector<double>& keys_;
    std::vector<Node> position_;
    std::vector<Node> heap_;
};

void centroidLinkage(const double* data, std::size_t n, std::size_t d, double* output) {
    const std::size_t nodes = 2 * n - 1;
    std::vector<double> centroids((n - 1) * d);
    const auto vectorOf = [&](Node x) {
        // Points are read in place from data and later nodes from their centroid slot: with n = 4,
        // node 5 is slot 1.
        return std::size_t(x) < n ? data + std::size_t(x) * d : centroids.data() + (std::size_t(x) - n) * d;
    };
    const auto distance = [&](Node a, Node b) {
        const double value = squaredDistance(vectorOf(a), vectorOf(b), d);
        // Comparisons with NaN are false, which would upset both the minimum search and the heap
        // order, so the run stops here. Infinite coordinates can lead here too, as infinity minus
        // infinity is NaN.
        if (std::isnan(value)) throw NumericFailure{};
        return value;
    };
    std::vector<Node> members(nodes, 1);
    // The active nodes in increasing order, as a doubly linked list.
    std::vector<Node> next(nodes, -1), previous(nodes, -1);
    std::vector<char> active(nodes, 0);
    for (std::size_t i = 0; i < n; ++i) {
        active[i] = 1;
        next[i] = i + 1 < n ? Node(i + 1) : -1;
        previous[i] = i > 0 ? Node(i - 1) : -1;
    }
    Node start = 0, last = Node(n - 1);
    const auto deactivate = [&](Node x) {
        active[std::size_t(x)] = 0;
        const Node before = previous[std::size_t(x)], after = next[std::size_t(x)];
        if (before >= 0) next[std::size_t(before)] = after;
        else start = after;
        if (after >= 0) previous[std::size_t(after)] = before;
        else last = before;
    };
    // Created nodes have rising numbers, so adding at the end keeps the list in increasing order,
    // and nearestBelow can stop at the first node not below x.
    const auto append = [&](Node x) {
        active[std::size_t(x)] = 1;
        previous[std::size_t(x)] = last;
        next[std::size_t(x)] = -1;
        if (last >= 0) next[std::size_t(last)] = x;
        else start = x;
        last = x;
    };
    // The first active node below x at the smallest distance.
    const auto nearestBelow = [&](Node x, double& best) {
        Node nearest = -1;
        best = std::numeric_limits<double>::infinity();
        for (Node j = start; j >= 0 && j < x; j = next[std::size_t(j)]) {
            const double value = distance(x, j);
            // The test for nearest < 0 accepts the first candidate even at infinite distance, so a
            // neighbour is found whenever a lower active node exists. On a tie the lower number
            // stays.
            if (nearest < 0 || value < best) {
                best = value;
                nearest = j;
            }
        }
        return nearest;
    };

    std::vector<Node> neighbour(nodes, -1);
    std::vector<double> lowerBound(nodes, std::numeric_limits<double>::infinity());
    // Compares every pair of points once, n(n - 1)/2 distances. Node 0 has no lower neighbour, so
    // it keeps -1 and stays out of the heap.
    for (std::size_t i = 1; i < n; ++i) {
        double best = std::numeric_limits<double>::infinity();
        Node nearest = -1;
        for (std::size_t j = 0; j < i; ++j) {
            const double value = distance(Node(i), Node(j));
            if (nearest < 0 || value < best) {
                best = value;
                nearest = Node(j);
            }
        }
        lowerBound[i] = best;
        neighbour[i] = nearest;
    }
    NodeHeap heap(lowerBound, nodes);
    std::vector<Node> initial;
    initial.reserve(n - 1);
    for (std::size_t i = 1; i < n; ++i) initial.push_back(Node(i));
    heap.build(std::move(initial));

    std::vector<Node> mergedA(n - 1), mergedB(n - 1);
    std::vector<double> heights(n - 1);
    for (std::size_t i = n; i <= 2 * n - 2; ++i) {
        Node a = heap.top();
        // The stored distance is exact while the neighbour is active and otherwise a lower bound:
        // nodes below a only disappear, as new ones get higher numbers, so a fresh search cannot
        // give less. Sifting down is therefore enough, and the top with an active neighbour is the
        // closest pair.
        while (!active[std::size_t(neighbour[std::size_t(a)])]) {
            double best;
            neighbour[std::size_t(a)] = nearestBelow(a, best);
            lowerBound[std::size_t(a)] = best;
            heap.siftDownNode(a);
            a = heap.top();
        }
        const Node b = neighbour[std::size_t(a)];
        deactivate(a);
        deactivate(b);
        const std::size_t step = i - n;
        mergedA[step] = a;
        mergedB[step] = b;
        heights[step] = lowerBound[std::size_t(a)];
        // The final merge leaves one cluster with nothing to compare it to, so it needs no
        // centroid and no heap update.
        if (i == 2 * n - 2) break;

        const Node created = Node(i);
        const double* va = vectorOf(a);
        const double* vb = vectorOf(b);
        double* vc = centroids.data() + (i - n) * d;
        const double ma = members[std::size_t(a)], mb = members[std::size_t(b)];
        const double total = ma + mb;
        // The mean is weighted by cluster size: 3 members at 2.0 and 1 member at 6.0 give (6 + 6)
        // / 4 = 3.0.
        for (std::size_t k = 0; k < d; ++k) vc[k] = (va[k] * ma + vb[k] * mb) / total;
        members[i] = members[std::size_t(a)] + members[std::size_t(b)];
        append(created);
        double best;
        neighbour[i] = nearestBelow(created, best);
        // The node left first has no smaller neighbour and leaves the heap; when b was not
        // the first node, b itself leaves.
        heap.remove(b > start ? b : start);
        // The new node takes over a's place, so the heap again holds all active nodes but the
        // first.
        heap.replace(a, created, best);
    }

    // Output is written only from here on, after the last allocation and distance, so a failed run
    // leaves the caller's buffer untouched.
    std::vector<double> sizes(n - 1);
    for (std::size_t k = 0; k < n - 1; ++k) {
        const Node a = std::min(mergedA[k], mergedB[k]);
        const Node b = std::max(mergedA[k], mergedB[k]);
        const auto size = [&](Node x) { return std::size_t(x) < n ? 1.0 : sizes[std::size_t(x) - n]; };
        // A created node's size is already known, since it can be merged only after the step that
        // made it. With n = 4, joining 0 and 1 makes node 4 of size 2; joining 4 and 2 then gives
        // the row 2, 4, distance, 3.
        sizes[k] = size(a) + size(b);
        double* row = output + 4 * k;
        row[0] = a;
        row[1] = b;
        // Heights are squared distances until this point. Rows stay in merge order, and with
        // centroid linkage a later distance can be smaller than an earlier one.
        row[2] = std::sqrt(heights[k]);
        row[3] = sizes[k];
    }
}

}  // namespace

std::int32_t fastcluster_compute_centroid_linkage(const double* data, std::size_t n, std::size_t d, double* output,
                                                  std::size_t outputCount) {
    if (!data || !output) return fastclusterInvalidArgument;
    // Having no points succeeds even when d is 0, but null pointers have already been refused.
    if (n == 0) return fastclusterSuccess;
    if (d == 0) return fastclusterInvalidArgument;
    constexpr std::size_t limit = std::size_t(1) << 31;
    if (n >= limit || d >= limit) return fastclusterTooLarge;
    // n is at least 1 here, so the subtraction cannot wrap: 4 points need 12 values and a single
    // point needs none.
    if (outputCount < 4 * n - 4) return fastclusterOutputTooSmall;
    if (n == 1) return fastclusterSuccess;
    // No exception leaves this function. The bad_alloc handler must precede the std::exception
    // one, its base class, or running out of memory would be reported as a numeric failure.
    try {
        centroidLinkage(data, n, d, output);
        return fastclusterSuccess;
    } catch (const std::bad_alloc&) {
        return fastclusterOutOfMemory;
    } catch (const NumericFailure&) {
        return fastclusterNumericFailure;
    } catch (const std::exception&) {
        return fastclusterNumericFailure;
    } catch (...) {
        return fastclusterUnknownFailure;
    }
}

}  // namespace sonvale
