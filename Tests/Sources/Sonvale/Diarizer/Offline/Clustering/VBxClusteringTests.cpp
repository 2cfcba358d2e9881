/*
 * Checks how VBxClustering refines warm-start speaker labels into responsibilities, speaker
 * weights and hard labels, first against stored reference results and then on unusual input. The
 * helpers build a configured object and noisy vectors around random centres from fixed seeds, so a
 * run repeats. Tests call refine, which works from the vectors and warm labels, or
 * refineWithConstraints, which also clusters separate embeddings anew when the surviving speaker
 * count breaks the bounds. Where a log message is part of the result, a capturing sink is set
 * around the call and replaced before its records are read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Log/OsLog.hpp"
#include "Sonvale/Diarizer/Offline/Clustering/VBxClustering.hpp"

namespace {

using sonvale::SpeakerCountConstraints;
using sonvale::VBxClustering;
using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;

// Psi needs one value for each dimension of the rows later given to refine. A psi of another
// length is accepted here and only set aside, with a log message, during refinement.
VBxClustering makeVBx(std::vector<double> psi, double Fa = 0.07, double Fb = 0.8, std::int64_t iterations = 20,
                      double tolerance = 1e-4) {
    VBxClustering vbx;
    vbx.config.clustering.warmStartFa = Fa;
    vbx.config.clustering.warmStartFb = Fb;
    vbx.config.vbx.maxIterations = iterations;
    vbx.config.vbx.convergenceTolerance = tolerance;
    vbx.psi = std::move(psi);
    return vbx;
}

// Points around one centre: a single speaker whatever the warm start says.
Rows oneSpeaker(std::size_t count, std::size_t dimension, unsigned seed) {
    // Equal seeds give equal rows, while different seeds give different centres, which is how
    // distinct speakers are made below.
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> normal;
    std::vector<double> centre(dimension);
    // Centre coordinates have a standard deviation of 3 and the noise added below has 1. In 16
    // dimensions two centres are therefore typically about 3 * sqrt(2 * 16), or 17, apart, which
    // leaves the speakers easy to separate.
    for (auto& v : centre) v = 3 * normal(generator);
    Rows rows(count, centre);
    for (auto& row : rows) {
        for (auto& v : row) v += normal(generator);
    }
    return rows;
}

// Two speakers of 20 vectors each (16 dimensions), warm-started right.
struct TwoSpeakers {
    Rows rho;
    Rows second;  // the second speaker's vectors alone
    Labels warm;
};

// Rows 0 to 19 of rho come from seed 3 and rows 20 to 39 from seed 4, with warm labels 0 and 1 in
// the same order. Rows and labels are matched by index, so a test that inserts a row must insert
// its label at the same place.
TwoSpeakers twoWarmStartedSpeakers() {
    TwoSpeakers two{oneSpeaker(20, 16, 3), oneSpeaker(20, 16, 4), Labels(40, 0)};
    two.rho.insert(two.rho.end(), two.second.begin(), two.second.end());
    std::fill(two.warm.begin() + 20, two.warm.end(), 1);
    return two;
}

// Each fixture case carries its input, its settings and the expected results. Comparing the length
// of elbos as well as its values also checks that the iteration stopped after the same number of
// steps.
TEST(VBxClustering, MatchesADirectTranscriptionOfTheUpdateEquations) {
    std::ifstream in(std::string(CLUSTERING_FIXTURE_DIR) + "/vbx-reference.json");
    const auto cases = nlohmann::json::parse(in);
    ASSERT_EQ(cases.size(), 3u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>());
        auto vbx = makeVBx(c["phi"].get<std::vector<double>>(), c["Fa"], c["Fb"], c["maxIterations"], c["epsilon"]);
        auto output = vbx.refine(c["features"].get<Rows>(), c["labels"].get<Labels>());
        const auto gamma = c["gamma"].get<Rows>();
        const auto pi = c["pi"].get<std::vector<double>>();
        const auto elbos = c["elbos"].get<std::vector<double>>();
        ASSERT_EQ(output.gamma.size(), gamma.size());
        for (std::size_t t = 0; t < gamma.size(); ++t) {
            ASSERT_EQ(output.gamma[t].size(), gamma[t].size());
            for (std::size_t j = 0; j < gamma[t].size(); ++j) EXPECT_NEAR(output.gamma[t][j], gamma[t][j], 1e-9);
        }
        ASSERT_EQ(output.pi.size(), pi.size());
        for (std::size_t j = 0; j < pi.size(); ++j) EXPECT_NEAR(output.pi[j], pi[j], 1e-9);
        ASSERT_EQ(output.elbos.size(), elbos.size());
        // This tolerance scales with the magnitude: a reference of -2000 allows a difference of
        // 2e-4, where gamma and pi are held to a fixed 1e-9.
        for (std::size_t i = 0; i < elbos.size(); ++i) EXPECT_NEAR(output.elbos[i], elbos[i], 1e-7 * std::abs(elbos[i]));
        EXPECT_EQ(output.numClusters, std::int64_t(pi.size()));
        EXPECT_FALSE(output.wasAdjusted);
        ASSERT_EQ(output.hardClusters.size(), 1u);
        for (std::size_t t = 0; t < gamma.size(); ++t) {
            // The hard label is the column of the largest responsibility. max_element returns the
            // first of equal values, so a tie is expected to go to the lower index.
            const auto best = std::max_element(gamma[t].begin(), gamma[t].end()) - gamma[t].begin();
            EXPECT_EQ(output.hardClusters[0][t], best);
        }
    }
}

TEST(VBxClustering, EdgeCasesOfTheWarmStart) {
    auto vbx = makeVBx(std::vector<double>(2, 1.0));
    EXPECT_EQ(vbx.refine({}, {}), sonvale::VBxOutput{});

    auto sink = std::make_shared<oslog::CapturingSink>();
    oslog::setSink(sink);
    // Rows without values give the same default output as no rows, but they also leave a log
    // message, which is looked for below.
    EXPECT_EQ(vbx.refine({{}, {}}, {0, 0}), sonvale::VBxOutput{});
    // With one distinct warm label there is one speaker, so each row belongs to it with exactly
    // 1.0 whatever its values.
    auto single = vbx.refine({{1, 2}, {3, 4}, {5, 6}}, {0, 0, 0});
    EXPECT_EQ(single.pi, (std::vector<double>{1.0}));
    EXPECT_EQ(single.hardClusters, (std::vector<Labels>{{0, 0, 0}}));
    for (const auto& row : single.gamma) EXPECT_EQ(row, (std::vector<double>{1.0}));

    auto otherPsi = makeVBx({1, 2, 3});  // three values for rows of two
    auto fallback = otherPsi.refine({{1, 2}, {3, 4}}, {0, 1});
    EXPECT_EQ(fallback.gamma.size(), 2u);
    // The local shared_ptr keeps the captured records readable after the sink is replaced.
    oslog::setSink(nullptr);
    bool emptyLogged = false, psiLogged = false;
    for (const auto& record : sink->records()) {
        emptyLogged |= record.message == "VBx received empty feature vectors";
        psiLogged |= record.message == "PLDA psi dimension (3) mismatches rho dimension (2); falling back to identity";
    }
    EXPECT_TRUE(emptyLogged);
    EXPECT_TRUE(psiLogged);
    auto identity = makeVBx({1, 1});
    // A psi that was set aside must act just like a psi of ones, hence the exact comparison
    // without a tolerance.
    EXPECT_EQ(fallback.gamma, identity.refine({{1, 2}, {3, 4}}, {0, 1}).gamma);

    // Zero iterations expose the starting state. The labelled speaker scores 7 and the other 0
    // before a softmax, giving e^7 / (e^7 + 1), about 0.99909, and 0.00091 for the other. The
    // weights start equal at 0.5 although the labels split two to one.
    auto none = makeVBx({1, 1}, 0.07, 0.8, 0);
    auto smoothed = none.refine({{1, 2}, {3, 4}, {5, 6}}, {0, 0, 1});
    const double high = std::exp(7.0) / (std::exp(7.0) + 1);
    EXPECT_NEAR(smoothed.gamma[0][0], high, 1e-12);
    EXPECT_NEAR(smoothed.gamma[1][1], 1 - high, 1e-12);
    EXPECT_NEAR(smoothed.gamma[2][1], high, 1e-12);
    EXPECT_EQ(smoothed.pi, (std::vector<double>{0.5, 0.5}));
    EXPECT_TRUE(smoothed.elbos.empty());
}

TEST(VBxClustering, AFrameWithoutNumbersSpoilsNoSpeaker) {
    // Two speakers of 20 PLDA vectors each, warm-started right, and one more vector of the
    // second speaker that holds a value that is not a number. The others keep their speakers;
    // the odd one keeps its warm start.
    const auto [rho, second, warm] = twoWarmStartedSpeakers();
    auto vbx = makeVBx(std::vector<double>(16, 1.0));
    const auto clean = vbx.refine(rho, warm);
    ASSERT_EQ(clean.hardClusters, std::vector<Labels>{warm});

    for (const double odd : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(odd);
        Rows withOdd = rho;
        // Index 25 lies among the second speaker's rows (20 to 39), and label 1 goes in at the
        // same index below, so rows and labels stay aligned.
        withOdd.insert(withOdd.begin() + 25, second[0]);
        withOdd[25][3] = odd;
        Labels oddWarm = warm;
        oddWarm.insert(oddWarm.begin() + 25, 1);
        const auto refined = vbx.refine(withOdd, oddWarm);
        EXPECT_EQ(refined.hardClusters, std::vector<Labels>{oddWarm});
        ASSERT_EQ(refined.pi.size(), 2u);
        // The odd row must still count towards its speaker. Leaving it out would give 20 / 40 =
        // 0.5, which is 0.012 away from 20 / 41 and so outside the tolerance.
        EXPECT_NEAR(refined.pi[0], 20.0 / 41, 0.01);
        EXPECT_NEAR(refined.pi[1], 21.0 / 41, 0.01);
        for (const auto& row : refined.gamma) {
            for (double g : row) EXPECT_TRUE(std::isfinite(g));
        }
        ASSERT_FALSE(refined.elbos.empty());
        EXPECT_TRUE(std::isfinite(refined.elbos.back()));
    }
}

TEST(VBxClustering, APsiWithoutNumbersFallsBackToIdentity) {
    // Models installed by a caller carry whatever psi the caller read. One value that is not
    // a number would make every speaker model NaN and every responsibility uniform, merging
    // all speakers into the first; such a psi is set aside like one of the wrong length.
    const auto [rho, second, warm] = twoWarmStartedSpeakers();
    const auto identity = makeVBx(std::vector<double>(16, 1.0)).refine(rho, warm);
    // The baseline must separate the speakers itself, or the equalities below could hold between
    // two runs that both merged them.
    ASSERT_EQ(identity.hardClusters, std::vector<Labels>{warm});

    for (const double odd : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(odd);
        std::vector<double> psi(16, 1.0);
        psi[5] = odd;
        // A new sink in each pass keeps a warning logged for an earlier value from satisfying the
        // check for a later one.
        auto sink = std::make_shared<oslog::CapturingSink>();
        oslog::setSink(sink);
        const auto refined = makeVBx(psi).refine(rho, warm);
        oslog::setSink(nullptr);
        EXPECT_EQ(refined.hardClusters, identity.hardClusters);
        EXPECT_EQ(refined.gamma, identity.gamma);
        EXPECT_EQ(refined.pi, identity.pi);
        bool warned = false;
        for (const auto& record : sink->records()) {
            warned |= record.message == "PLDA psi value 5 is not a finite number; falling back to identity";
        }
        EXPECT_TRUE(warned);
    }
}

TEST(VBxClustering, TheCountCheckedIsThatOfSpeakersKeepingWeight) {
    // One speaker's points warm-started as three: the refinement empties two of them.
    const auto rho = oneSpeaker(40, 16, 1);
    // Labels run 0, 1, 2, 0 and so on, so the three starting speakers get 14, 13 and 13 rows
    // around the same centre, with nothing real to tell them apart.
    const Labels warm = [] {
        Labels labels(40);
        for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = std::int64_t(i % 3);
        return labels;
    }();
    auto vbx = makeVBx(std::vector<double>(16, 1.0));
    auto refined = vbx.refine(rho, warm);
    // numClusters still counts the three columns of the warm start, while activeClusterCount
    // counts the speakers that keep weight. The bounds are checked against the second number.
    ASSERT_EQ(refined.numClusters, 3);
    EXPECT_EQ(VBxClustering::activeClusterCount(refined), 1);

    const auto embeddings = oneSpeaker(40, 8, 2);
    // Bounds [1, 2]: the one remaining speaker fits; nothing is re-clustered.
    auto kept = vbx.refineWithConstraints(rho, embeddings, warm, SpeakerCountConstraints::resolve(40, {}, 1, 2), 5);
    EXPECT_FALSE(kept.wasAdjusted);
    EXPECT_EQ(kept.hardClusters, refined.hardClusters);
    // Bounds [2, 3]: one speaker is too few, although the warm start had three.
    auto raised = vbx.refineWithConstraints(rho, embeddings, warm, SpeakerCountConstraints::resolve(40, {}, 2, 3), 5);
    // The original count is the one active speaker, not the three columns. Gamma stays that of the
    // refinement, while the new clustering supplies two centroids.
    EXPECT_TRUE(raised.wasAdjusted);
    EXPECT_EQ(raised.originalClusterCount, 1);
    EXPECT_EQ(raised.numClusters, 2);
    EXPECT_EQ(raised.centroids.size(), 2u);
    EXPECT_EQ(raised.gamma, refined.gamma);
    auto again = vbx.refineWithConstraints(rho, embeddings, warm, SpeakerCountConstraints::resolve(40, {}, 2, 3), 5);
    EXPECT_EQ(again.hardClusters, raised.hardClusters);  // the seed reproduces the fallback
}

// Row i has about 20 at coordinate i % 3 and unit noise elsewhere, and its embedding is the unit
// vector on the same axis. All three speakers therefore keep their weight, and the maximum of 2
// forces a new clustering.
TEST(VBxClustering, TooManySpeakersComeDownToTheMaximum) {
    std::mt19937_64 generator(9);
    std::normal_distribution<double> normal;
    Rows rho, embeddings;
    Labels warm;
    for (int i = 0; i < 30; ++i) {
        std::vector<double> row(8), embedding(4, 0.0);
        for (std::size_t k = 0; k < row.size(); ++k) row[k] = (k == std::size_t(i % 3) ? 20.0 : 0.0) + normal(generator);
        embedding[std::size_t(i % 3)] = 1;
        rho.push_back(row);
        embeddings.push_back(embedding);
        warm.push_back(i % 3);
    }
    auto vbx = makeVBx(std::vector<double>(8, 1.0), 0.3, 0.5);
    auto output = vbx.refineWithConstraints(rho, embeddings, warm, SpeakerCountConstraints::resolve(30, {}, 1, 2), 3);
    EXPECT_TRUE(output.wasAdjusted);
    EXPECT_EQ(output.originalClusterCount, 3);
    EXPECT_EQ(output.numClusters, 2);
    ASSERT_EQ(output.hardClusters.size(), 1u);
    // Only the range of the labels is checked, so which speakers end up sharing a label is left
    // open.
    for (auto label : output.hardClusters[0]) EXPECT_TRUE(label == 0 || label == 1);
}

}  // namespace
