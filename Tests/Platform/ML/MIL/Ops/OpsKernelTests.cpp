// The sgemm-backed kernels (linear, matmul, conv with its im2col, pointwise and depthwise
// paths, LSTM) against plain loops on random shapes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "Platform/ML/MIL/Kernels/Convolution.hpp"
#include "Platform/ML/MIL/Kernels/Exponential.hpp"
#include "Platform/ML/MIL/Kernels/MatrixProduct.hpp"
#include "Platform/ML/MIL/Kernels/Recurrent.hpp"

namespace ml::mil::kernels {
namespace {

// The engine is taken by reference, so each call continues the sequence of the test's fixed seed.
// Values lie in [-1, 1).
std::vector<float> randomValues(std::mt19937& rng, std::int64_t n) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(static_cast<std::size_t>(n));
    for (auto& x : v) x = d(rng);
    return v;
}

// Both ends are included, so pick(rng, 1, 3) can give 3.
std::int64_t pick(std::mt19937& rng, std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(rng);
}

// The size check has to be fatal, as the loop indexes both vectors. A fatal failure leaves only
// this helper, so the calling test goes on to its next round. An expected 0.5 allows a gap of
// 0.000105.
void expectClose(const std::vector<float>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], 1e-4 + 1e-5 * std::fabs(expected[i])) << "element " << i;
}

TEST(OpsKernels, LinearMatchesPlainLoops) {
    std::mt19937 rng(1);
    for (int round = 0; round < 20; ++round) {
        const std::int64_t rows = pick(rng, 1, 9), dIn = pick(rng, 1, 40), dOut = pick(rng, 1, 33);
        const bool withBias = round % 2 == 0;
        SCOPED_TRACE(::testing::Message() << rows << "x" << dIn << " -> " << dOut << (withBias ? " with bias" : ""));
        // The bias is drawn even in rounds that do not pass it, so the random sequence does not
        // depend on withBias.
        const auto x = randomValues(rng, rows * dIn), w = randomValues(rng, dOut * dIn), b = randomValues(rng, dOut);
        std::vector<float> out(static_cast<std::size_t>(rows * dOut));
        linear(x.data(), rows, dIn, w.data(), dOut, withBias ? b.data() : nullptr, out.data());
        std::vector<double> expected(out.size());
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t o = 0; o < dOut; ++o) {
                // Weights are stored one row per output, [dOut, dIn]. The sum is kept in double,
                // so the reference adds almost no rounding error of its own.
                double s = withBias ? b[o] : 0.0;
                for (std::int64_t k = 0; k < dIn; ++k) s += double(x[r * dIn + k]) * w[o * dIn + k];
                expected[r * dOut + o] = s;
            }
        expectClose(out, expected);
    }
}

TEST(OpsKernels, BatchedMatmulWithBroadcastAndTransposesMatchesPlainLoops) {
    std::mt19937 rng(2);
    for (int round = 0; round < 24; ++round) {
        const std::int64_t m = pick(rng, 1, 7), n = pick(rng, 1, 7), k = pick(rng, 1, 9);
        // The bits of the round choose the variant. The low two go through the four transpose
        // pairs; 4 makes x broadcast, 8 gives y a single batch axis, and 16 sets y's first batch
        // axis to 1. Round 21 = 16 + 4 + 1 thus transposes x alone, with batch axes [b0, 1]
        // against [1, b1].
        const bool tx = round & 1, ty = round & 2;
        // Batch axes: x [bx0, bx1], y [by1] or [by0, by1] with 1s broadcasting.
        const std::int64_t b0 = pick(rng, 1, 3), b1 = pick(rng, 1, 3);
        Dims xb = {b0, round & 4 ? 1 : b1}, yb = round & 8 ? Dims{b1} : Dims{round & 16 ? 1 : b0, b1};
        Dims xDims = xb, yDims = yb;
        // A transposed operand is stored with its last two axes swapped, so the product is m x n
        // in every variant.
        xDims.push_back(tx ? k : m);
        xDims.push_back(tx ? m : k);
        yDims.push_back(ty ? n : k);
        yDims.push_back(ty ? k : n);
        SCOPED_TRACE(dimsText(xDims) + (tx ? "^T" : "") + " x " + dimsText(yDims) + (ty ? "^T" : ""));
        const auto x = randomValues(rng, elementCount(xDims)), y = randomValues(rng, elementCount(yDims));
        const Dims outDims = matmulDims(xDims, tx, yDims, ty);
        // Fatal because out is sized from these dims while the loops below index it by b0, b1, m
        // and n.
        ASSERT_EQ(outDims, (Dims{b0, b1, m, n}));
        std::vector<float> out(static_cast<std::size_t>(elementCount(outDims)));
        matmul(x.data(), xDims, tx, y.data(), yDims, ty, out.data());
        std::vector<double> expected(out.size());
        // A missing leading batch axis counts as 1, so one offset formula serves both ranks of y.
        const Dims yPadded = yb.size() == 1 ? Dims{1, yb[0]} : yb;
        for (std::int64_t i0 = 0; i0 < b0; ++i0)
            for (std::int64_t i1 = 0; i1 < b1; ++i1) {
                // An axis of size 1 pins its index to 0, which repeats the same matrix. With xb =
                // [3, 1], i0 = 2 and i1 = 1 the offset is (2 * 1 + 0) matrices of m * k values.
                const std::int64_t xo = ((xb[0] == 1 ? 0 : i0) * xb[1] + (xb[1] == 1 ? 0 : i1)) * m * k;
                const std::int64_t yo = ((yPadded[0] == 1 ? 0 : i0) * yPadded[1] + (yPadded[1] == 1 ? 0 : i1)) * k * n;
                for (std::int64_t r = 0; r < m; ++r)
                    for (std::int64_t c = 0; c < n; ++c) {
                        // Entry (r, j) of x is at r * k + j as stored, or at j * m + r when x is
                        // transposed; y follows the same pattern with k and n.
                        double s = 0;
                        for (std::int64_t j = 0; j < k; ++j)
                            s += double(x[xo + (tx ? j * m + r : r * k + j)]) * y[yo + (ty ? c * k + j : j * n + c)];
                        expected[((i0 * b1 + i1) * m + r) * n + c] = s;
                    }
            }
        expectClose(out, expected);
    }
}

// Direct convolution from the resolved geometry.
std::vector<double> plainConv(const ConvGeometry& g, const std::vector<float>& x, const std::vector<float>& w,
                              const std::vector<float>* bias) {
    std::vector<double> out(static_cast<std::size_t>(elementCount(g.outputDims())));
    // Channels per group. With 6 inputs, 4 outputs and 2 groups these are 3 and 2, so output
    // channel 3 belongs to group 1 and reads input channels 3 to 5.
    const std::int64_t inPer = g.inChannels / g.groups, outPer = g.outChannels / g.groups;
    for (std::int64_t n = 0; n < g.batch; ++n)
        for (std::int64_t oc = 0; oc < g.outChannels; ++oc)
            for (std::int64_t oh = 0; oh < g.outHeight; ++oh)
                for (std::int64_t ow = 0; ow < g.outWidth; ++ow) {
                    double s = bias ? (*bias)[oc] : 0.0;
                    const std::int64_t group = oc / outPer;
                    for (std::int64_t ic = 0; ic < inPer; ++ic)
                        for (std::int64_t kh = 0; kh < g.kernelHeight; ++kh)
                            for (std::int64_t kw = 0; kw < g.kernelWidth; ++kw) {
                                const std::int64_t ih = oh * g.strideHeight - g.padTop + kh * g.dilationHeight;
                                // With a left pad of 1 and a dilation of 2, output 0 looks at
                                // inputs -1, 1, 3 and so on.
                                const std::int64_t iw = ow * g.strideWidth - g.padLeft + kw * g.dilationWidth;
                                // Padding holds zeros, so positions outside the input add nothing
                                // and can be skipped.
                                if (ih < 0 || ih >= g.inHeight || iw < 0 || iw >= g.inWidth) continue;
                                // The weight's channel axis counts within the group, while x needs
                                // the channel number over all groups.
                                const std::int64_t c = group * inPer + ic;
                                s += double(x[((n * g.inChannels + c) * g.inHeight + ih) * g.inWidth + iw]) *
                                     w[((oc * inPer + ic) * g.kernelHeight + kh) * g.kernelWidth + kw];
                            }
                    out[((n * g.outChannels + oc) * g.outHeight + oh) * g.outWidth + ow] = s;
                }
    return out;
}

TEST(OpsKernels, ConvolutionMatchesDirectLoopsOverPathsAndPadTypes) {
    std::mt19937 rng(3);
    const ConvPadType padTypes[] = {ConvPadType::valid, ConvPadType::same, ConvPadType::sameLower, ConvPadType::custom};
    // Dimensions alternate every round, the path every 2 and the pad type every 6, so a full cycle
    // takes 24 rounds and 48 run it twice with different shapes. Round 9, for example, is
    // two-dimensional, depthwise and padded "same".
    for (int round = 0; round < 48; ++round) {
        const bool twoD = round % 2;
        const int path = (round / 2) % 3;  // 0 general (groups), 1 depthwise, 2 pointwise
        const ConvPadType padType = path == 2 ? ConvPadType::valid : padTypes[(round / 6) % 4];
        // Depthwise means as many groups as input channels, at least 2 here. Output channels are a
        // multiple of the groups, so a depthwise round can have several outputs per input.
        const std::int64_t groups = path == 1 ? pick(rng, 2, 5) : pick(rng, 1, 3);
        const std::int64_t inChannels = path == 1 ? groups : groups * pick(rng, 1, 3);
        const std::int64_t outChannels = groups * pick(rng, 1, 3);
        const std::int64_t kernel = path == 2 ? 1 : pick(rng, 1, 4), kernelH = twoD && path != 2 ? pick(rng, 1, 3) : 1;
        const std::int64_t stride = path == 2 ? 1 : pick(rng, 1, 3), dilation = path == 2 ? 1 : pick(rng, 1, 2);
        const std::int64_t width = pick(rng, 6, 14), height = twoD ? pick(rng, 4, 8) : 1, batch = pick(rng, 1, 2);
        Dims xDims = {batch, inChannels}, wDims = {outChannels, inChannels / groups};
        Dims strides, dilations, pads;
        if (twoD) {
            xDims.push_back(height);
            wDims.push_back(kernelH);
            // The height stride always differs from the width stride (1 becomes 2; 2 and 3 become
            // 1), so mixing up the axes changes the result.
            strides.push_back(stride == 1 ? 2 : 1);
            dilations.push_back(1);
            // Height entries go in before width entries in each list, two pads per axis. A braced
            // list is evaluated left to right, so the draws keep a fixed order.
            pads.insert(pads.end(), {pick(rng, 0, 2), pick(rng, 0, 2)});
        }
        xDims.push_back(width);
        wDims.push_back(kernel);
        strides.push_back(stride);
        dilations.push_back(dilation);
        pads.insert(pads.end(), {pick(rng, 0, 2), pick(rng, 0, 2)});
        SCOPED_TRACE(::testing::Message() << "x " << dimsText(xDims) << " w " << dimsText(wDims) << " groups " << groups
                                        << " stride " << stride << " dilation " << dilation << " pad type "
                                        << static_cast<int>(padType));
        const ConvGeometry g = convGeometry(xDims, wDims, groups, strides, dilations, padType, pads);
        if (padType == ConvPadType::same || padType == ConvPadType::sameLower) {
            // The output width is the input width divided by the stride, rounded up: width 7 with
            // stride 3 gives 9 / 3 = 3.
            EXPECT_EQ(g.outWidth, (width + stride - 1) / stride);
            const std::int64_t total = g.padLeft + g.padRight;
            // An odd total puts the extra column on the right for same and on the left for
            // sameLower. A total of 3 splits into 1 and 2, or 2 and 1.
            EXPECT_EQ(padType == ConvPadType::same ? g.padLeft : g.padRight, total / 2);
        }
        const auto x = randomValues(rng, elementCount(xDims)), w = randomValues(rng, elementCount(wDims));
        const auto b = randomValues(rng, outChannels);
        // Switches every two rounds, so one- and two-dimensional inputs both run with and without
        // a bias.
        const bool withBias = round % 4 < 2;
        std::vector<float> out(static_cast<std::size_t>(elementCount(g.outputDims())));
        conv(g, x.data(), w.data(), withBias ? b.data() : nullptr, out.data());
        // The reference works from the same resolved geometry, so this comparison is about the
        // arithmetic of conv.
        expectClose(out, plainConv(g, x, w, withBias ? &b : nullptr));
    }
}

TEST(OpsKernels, ConvolutionRejectsMismatchedOperands) {
    // Each row breaks one rule: a filter for 3 channels on an input of 4, 3 output channels over 2
    // groups, a kernel of 5 on a width of 2, and three spatial axes.
    const struct {
        Dims x, w;
        std::int64_t groups;
        const char* fragment;
    } cases[] = {
        {{1, 4, 10}, {2, 3, 3}, 1, "input channels"},
        {{1, 4, 10}, {3, 2, 3}, 2, "groups"},
        {{1, 4, 2}, {2, 4, 5}, 1, "larger than"},
        {{1, 4, 2, 2, 2}, {2, 4, 1, 1, 1}, 1, "spatial"},
    };
    for (const auto& c : cases) {
        try {
            convGeometry(c.x, c.w, c.groups, {}, {}, ConvPadType::valid, {});
            ADD_FAILURE() << "accepted x " << dimsText(c.x) << " w " << dimsText(c.w);
        } catch (const KernelError& error) {
            // The fragment ties the error to the intended rule, so a refusal for another reason
            // fails the test.
            EXPECT_NE(std::string(error.what()).find(c.fragment), std::string::npos) << error.what();
        }
    }
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

TEST(OpsKernels, LstmMatchesPlainLoopsInBothDirectionsWithPeepholesAndClip) {
    std::mt19937 rng(4);
    for (int round = 0; round < 8; ++round) {
        LstmOptions o;
        o.steps = pick(rng, 1, 5);
        o.batch = pick(rng, 1, 3);
        o.inputSize = pick(rng, 1, 6);
        o.hiddenSize = pick(rng, 1, 7);
        // Three bits of the round switch direction, sequence output and clipping, so the 8 rounds
        // cover every combination.
        o.bidirectional = round & 1;
        o.outputSequence = round & 2;
        if (round & 4) o.clip = 0.3f;
        const std::int64_t T = o.steps, B = o.batch, I = o.inputSize, H = o.hiddenSize, dirs = o.bidirectional ? 2 : 1;
        SCOPED_TRACE(::testing::Message() << "T " << T << " B " << B << " I " << I << " H " << H << " dirs " << dirs);
        const auto x = randomValues(rng, T * B * I), h0 = randomValues(rng, B * H * dirs), c0 = randomValues(rng, B * H * dirs);
        // Four arrays per direction, in this order: input weights, recurrent weights, bias,
        // peepholes. The peepholes have 3 * H values because only the three gates look at the
        // cell; the candidate does not.
        std::vector<std::vector<float>> weights;
        for (std::int64_t d = 0; d < dirs; ++d) {
            weights.push_back(randomValues(rng, 4 * H * I));
            weights.push_back(randomValues(rng, 4 * H * H));
            weights.push_back(randomValues(rng, 4 * H));
            weights.push_back(randomValues(rng, 3 * H));
        }
        // The result holds pointers into weights, so weights must not grow or go away before lstm
        // has run.
        auto direction = [&](std::int64_t d) {
            return LstmWeights{weights[4 * d].data(), weights[4 * d + 1].data(), weights[4 * d + 2].data(),
                               weights[4 * d + 3].data()};
        };
        const LstmWeights back = dirs == 2 ? direction(1) : LstmWeights{};
        // Without sequence output there is room for a single step. Both directions share the last
        // axis, H values each.
        std::vector<float> out(static_cast<std::size_t>((o.outputSequence ? T : 1) * B * H * dirs));
        std::vector<float> hN(static_cast<std::size_t>(B * H * dirs)), cN(hN.size());
        lstm(o, x.data(), h0.data(), c0.data(), direction(0), dirs == 2 ? &back : nullptr, out.data(), hN.data(), cN.data());

        std::vector<double> expectedOut(out.size()), expectedH(hN.size()), expectedC(cN.size());
        for (std::int64_t d = 0; d < dirs; ++d) {
            const auto& wih = weights[4 * d];
            const auto& whh = weights[4 * d + 1];
            const auto& bias = weights[4 * d + 2];
            const auto& peep = weights[4 * d + 3];
            for (std::int64_t b = 0; b < B; ++b) {
                std::vector<double> h(H), c(H);
                for (std::int64_t k = 0; k < H; ++k) {
                    h[k] = h0[b * H * dirs + d * H + k];
                    c[k] = c0[b * H * dirs + d * H + k];
                }
                for (std::int64_t s = 0; s < T; ++s) {
                    // The backward direction starts at the last step: with T = 4 it reads 3, 2, 1,
                    // 0. Results are stored under t, so both directions line up with the input.
                    const std::int64_t t = d == 0 ? s : T - 1 - s;
                    // Holds four blocks of H sums: input gate, forget gate, output gate and cell
                    // candidate. All are computed before the next loop, because that loop
                    // overwrites h, which these sums still need from the previous step.
                    std::vector<double> g(4 * H);
                    for (std::int64_t r = 0; r < 4 * H; ++r) {
                        double v = bias[r];
                        for (std::int64_t j = 0; j < I; ++j) v += double(wih[r * I + j]) * x[(t * B + b) * I + j];
                        for (std::int64_t j = 0; j < H; ++j) v += double(whh[r * H + j]) * h[j];
                        g[r] = v;
                    }
                    for (std::int64_t k = 0; k < H; ++k) {
                        // The input and forget gates look at the old cell, so both have to be
                        // computed before c[k] is replaced. The output gate below looks at the new
                        // one.
                        const double i = sigmoid(g[k] + peep[k] * c[k]);
                        const double f = sigmoid(g[H + k] + peep[H + k] * c[k]);
                        double cell = f * c[k] + i * std::tanh(g[3 * H + k]);
                        // Clipping comes before the cell is stored and used, so it affects the
                        // output gate, h and the next step. The bound has to match the 0.3f given
                        // to the kernel.
                        if (o.clip) cell = std::clamp(cell, -0.3, 0.3);
                        c[k] = cell;
                        const double out = sigmoid(g[2 * H + k] + peep[2 * H + k] * cell);
                        h[k] = out * std::tanh(cell);
                        if (o.outputSequence) expectedOut[(t * B + b) * H * dirs + d * H + k] = h[k];
                    }
                }
                for (std::int64_t k = 0; k < H; ++k) {
                    expectedH[b * H * dirs + d * H + k] = h[k];
                    expectedC[b * H * dirs + d * H + k] = c[k];
                    // Without sequence output the result is the final hidden state, which for the
                    // backward direction is the one after step 0.
                    if (!o.outputSequence) expectedOut[b * H * dirs + d * H + k] = h[k];
                }
            }
        }
        expectClose(out, expectedOut);
        expectClose(hN, expectedH);
        expectClose(cN, expectedC);
    }
}

TEST(OpsKernels, VectorisedExponentialStaysWithinTwoUlpAndKeepsSubnormalsAndInfinities) {
    // A sweep over the whole useful range plus the edges, 1000 elements so whole blocks, the
    // repair pass and the tail all run; computed in place to check aliasing too.
    std::vector<float> x;
    // Steps of about 0.2 from -110 to 90, which goes past both ends of float: e^-110 rounds to
    // zero and e^90 overflows to infinity.
    for (int i = 0; i < 1000; ++i) x.push_back(-110.0f + 200.0f * static_cast<float>(i) / 999.0f);
    x[3] = -std::numeric_limits<float>::infinity();
    x[70] = std::numeric_limits<float>::infinity();
    x[130] = std::nanf("");
    x[200] = -0.0f;
    // exponential overwrites its input, so x is kept for the other two kernels and for the checks.
    std::vector<float> values = x;
    exponential(values.data(), values.data(), static_cast<std::int64_t>(values.size()));
    // This vector hides the sigmoid function above, so the reference below spells the formula out.
    std::vector<float> sigmoid(x.size()), swish(x.size());
    logistic(x.data(), sigmoid.data(), static_cast<std::int64_t>(x.size()));
    scaledSwish(x.data(), swish.data(), static_cast<std::int64_t>(x.size()), 1.702f);
    // For floats of the same sign, neighbouring values have neighbouring bit patterns, so the
    // integer difference counts the steps between them: 1.0f and the next float are 1 apart.
    // Exponentials are never negative, so the signs agree. Widening to 64 bits keeps the
    // subtraction from overflowing.
    auto ulpDistance = [](float a, float b) {
        std::int32_t ia, ib;
        std::memcpy(&ia, &a, 4);
        std::memcpy(&ib, &b, 4);
        return std::abs(static_cast<std::int64_t>(ia) - ib);
    };
    for (std::size_t i = 0; i < x.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "x = " << x[i]);
        const float exact = std::exp(x[i]);
        // A NaN has no meaningful distance, so only its survival through exponential is checked.
        if (std::isnan(exact)) {
            EXPECT_TRUE(std::isnan(values[i]));
            continue;
        }
        EXPECT_LE(ulpDistance(values[i], exact), 2) << values[i] << " vs " << exact;
        const double expectedSigmoid = 1.0 / (1.0 + std::exp(-double(x[i])));
        // The absolute part matters for very negative x, where the expected value nears zero and a
        // relative bound alone would allow almost nothing.
        EXPECT_NEAR(sigmoid[i], expectedSigmoid, 1e-7 + 4e-7 * expectedSigmoid);
        // Infinities are left out because the reference itself breaks down: minus infinity gives
        // -inf / inf, a NaN.
        if (std::isfinite(x[i])) {
            const double expectedSwish = double(x[i]) / (1.0 + std::exp(-1.702 * double(x[i])));
            EXPECT_NEAR(swish[i], expectedSwish, 1e-6 + 4e-7 * std::fabs(expectedSwish));
        }
    }
    // Guards the index used below: x[50] is -110 + 10000 / 999, about -99.99. If the sweep
    // changes, this fails before the next checks can look at the wrong value.
    ASSERT_NEAR(x[50], -100.0f, 0.2f);
    EXPECT_GT(values[50], 0.0f);  // e^-100: subnormal, not flushed to zero
    // e^-100 is about 3.7e-44, below the smallest normal float of about 1.18e-38. Positive and
    // below that limit means subnormal.
    EXPECT_LT(values[50], std::numeric_limits<float>::min());
}

}  // namespace
}  // namespace ml::mil::kernels
