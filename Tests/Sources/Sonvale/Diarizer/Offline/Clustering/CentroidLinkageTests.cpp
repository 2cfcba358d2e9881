/*
 * Checks centroid linkage on hand-worked points, on rejected arguments and against SciPy. For n
 * points the output is n − 1 merges of four numbers: the two nodes joined, their distance and the
 * size of the new cluster. Points are nodes 0 to n − 1, and the merges add nodes from n upwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Sonvale/Diarizer/Offline/FastClusterWrapper/FastClusterWrapper.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using sonvale::fastcluster_compute_centroid_linkage;

// Needs n of at least 1, as 4 × n − 4 is unsigned and would wrap for 0. The −7 filler makes an
// unwritten entry stand out.
std::vector<double> linkageOf(const std::vector<double>& points, std::size_t n, std::size_t d) {
    std::vector<double> output(4 * n - 4, -7.0);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(points.data(), n, d, output.data(), output.size()), 0);
    return output;
}

TEST(CentroidLinkage, SmallKnownAnswers) {
    // Points 0 and 1 merge at distance 1 into node 3 with centroid 0.5, which is 2.5 from the
    // point at 3.
    EXPECT_EQ(linkageOf({0, 1, 3}, 3, 1), (std::vector<double>{0, 1, 1, 2, 2, 3, 2.5, 3}));
    // Two pairs in the plane; the pairs' centroids are 4 apart.
    EXPECT_EQ(linkageOf({0, 0, 0, 1, 4, 0, 4, 1}, 4, 2), (std::vector<double>{0, 1, 1, 2, 2, 3, 1, 2, 4, 5, 4, 4}));
    // An inversion: the third point sits closer to the first pair's centroid than the pair's own distance.
    auto inverted = linkageOf({0, 0, 2, 0, 1, 1.9}, 3, 2);
    // The pair merges at 2.0 with centroid (1, 0), and the third point is 1.9 from it. Merges stay
    // in the order they happen, not sorted by distance.
    EXPECT_EQ(inverted, (std::vector<double>{0, 1, 2.0, 2, 2, 3, 1.9, 3}));
}

TEST(CentroidLinkage, ChecksComeFirstAndLeaveTheOutputAlone) {
    std::vector<double> points{0, 1, 3};
    std::vector<double> output(8, -7.0);
    struct Case {
        const char* name;
        const double* data;
        std::size_t n, d;
        double* out;
        std::size_t count;
        std::int32_t status;
    };
    // The last number is the expected status. The case with 2^31 points passes a buffer of three,
    // so its count must be refused before the data is read. Three points need 8 output values, so
    // 7 is too short, while zero or one point needs none and succeeds.
    const Case cases[] = {
        {"null data", nullptr, 3, 1, output.data(), 8, 1},
        {"null output", points.data(), 3, 1, nullptr, 8, 1},
        {"no points", points.data(), 0, 1, output.data(), 0, 0},
        {"no dimension", points.data(), 3, 0, output.data(), 8, 1},
        {"too many points", points.data(), std::size_t(1) << 31, 1, output.data(), 8, 2},
        {"output too short", points.data(), 3, 1, output.data(), 7, 3},
        {"one point", points.data(), 1, 1, output.data(), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fastcluster_compute_centroid_linkage(c.data, c.n, c.d, c.out, c.count), c.status);
        EXPECT_EQ(output, std::vector<double>(8, -7.0));
    }
    std::vector<double> withNaN{0, std::nan(""), 3};
    EXPECT_EQ(fastcluster_compute_centroid_linkage(withNaN.data(), 3, 1, output.data(), 8), 5);
}

TEST(CentroidLinkage, MatchesScipyOnRandomPoints) {
    // A missing interpreter and a missing module both give a nonzero status, and either one skips
    // the test.
    if (std::system("/usr/bin/python3 -c 'import scipy.cluster.hierarchy' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-scipy is not installed";
    }
    testsupport::ScratchFolder scratch;
    // The fixed seed gives the same points on each run with the same standard library.
    std::mt19937_64 generator(7);
    std::normal_distribution<double> normal;
    struct Shape {
        std::size_t n, d;
    };
    for (const Shape shape : {Shape{40, 3}, Shape{120, 16}, Shape{300, 64}}) {
        SCOPED_TRACE(std::to_string(shape.n) + " x " + std::to_string(shape.d));
        std::vector<double> points(shape.n * shape.d);
        for (auto& value : points) value = normal(generator);
        const auto path = scratch.path() / "points.f64";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the script opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(points.data()), std::streamsize(points.size() * sizeof(double)));
        const std::string command = std::string("/usr/bin/python3 ") + LINKAGE_REFERENCE_SCRIPT + " " + path.string() +
                                    " " + std::to_string(shape.n) + " " + std::to_string(shape.d);
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string text;
        char buffer[4096];
        while (std::size_t read = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, read);
        // The output has been read to its end by now; pclose waits for the script, and a failing
        // exit status stops the test.
        ASSERT_EQ(pclose(pipe), 0);
        std::istringstream in(text);
        std::vector<double> expected;
        for (double value; in >> value;) expected.push_back(value);
        const auto actual = linkageOf(points, shape.n, shape.d);
        // Must hold before the loop, which indexes both lists.
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t k = 0; k + 1 < shape.n; ++k) {
            SCOPED_TRACE("merge " + std::to_string(k));
            EXPECT_EQ(actual[4 * k], expected[4 * k]);
            EXPECT_EQ(actual[4 * k + 1], expected[4 * k + 1]);
            // Nodes and sizes must match exactly, while distances may differ by rounding.
            EXPECT_NEAR(actual[4 * k + 2], expected[4 * k + 2], 1e-12);
            EXPECT_EQ(actual[4 * k + 3], expected[4 * k + 3]);
        }
    }
}

}  // namespace
