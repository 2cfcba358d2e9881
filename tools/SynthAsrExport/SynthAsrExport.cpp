/*
 * Reads a trained speech model from a weights file (one line of JSON, then raw tensor bytes) and
 * writes it out as model bundles for the ML runtime. readWeights expands the tensors to floats in
 * a TrainedWeights, which the two export functions pass to one writer per bundle. Each writer
 * builds its program in a fresh Graph, whose helpers add an operation, work out its result shape
 * and return its variable name as the operand of the next. The bundles meet only through feature
 * names and fixed shapes, so a change to a name, a frame count or a width in one writer has to be
 * repeated in its neighbours.
 */
#include "tools/SynthAsrExport/SynthAsrExport.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/ML/MIL/ProgramWriter.hpp"
#include "Platform/ML/MIL/Tensor.hpp"
#include "Sonvale/ASR/Core/ASRConstants.hpp"
#include "Sonvale/ModelNames.hpp"

namespace sonvale::synthasr {

namespace fs = std::filesystem;
using ml::mil::DType;
using ml::mil::InlineValue;
using ml::mil::ProgramWriter;
using ml::mil::ResultType;
using Shape = ml::Shape;

namespace {

// The signal chain the network was trained for (tools/asr_train/model.py).
constexpr int fftSize = 400;
// The hop is both the stride of the framing convolution and the divisor that turns a sample count
// into a frame count, so the two cannot drift apart.
constexpr int hop = ASRConstants::melHopSize;
constexpr int melFrames = ASRConstants::maxModelSamples / hop + 1;  // 1501
// Three stride-2 convolutions (kernel 3, padding 1) each keep (n - 1) / 2 + 1 frames.
constexpr int halved(int frames) { return (frames - 1) / 2 + 1; }
// Follows 1501 -> 751 -> 376 -> 188. The encoder's mask, positions and attention shapes are all
// built from this constant, and writeEncoder checks it against the real convolution output.
constexpr int encoderFrames = halved(halved(halved(melFrames)));  // 188
constexpr int lstmWidth = ASRConstants::decoderHiddenSize;
constexpr int encoderWidth = ASRConstants::encoderHiddenSize;
// The joint network's output row is the token classes followed by this many duration classes, so
// the trained joint.out layer must have exactly that many more outputs than there are token
// classes.
constexpr int durationBins = 5;
// Reported for blank whatever the size of the vocabulary. Word ids run from 0 to the list size
// minus 1, so the list may hold at most 8192 entries before an id would be mistaken for blank.
constexpr int blankId = 8192;
constexpr double logGuard = 5.9604644775390625e-08;  // 2^-24, added before the log
// Large enough that softmax gives a masked frame a weight of zero beside any ordinary score, yet
// finite: if every frame is masked, the softmax still yields even weights, where minus infinity
// would yield NaN. It also lies within float16 range.
constexpr double maskedScore = -10000.0;

// An empty shape counts as one element (a scalar), and a zero dimension makes the whole count
// zero.
std::int64_t elementCount(const Shape& shape) {
    std::int64_t count = 1;
    for (auto dimension : shape) count *= dimension;
    return count;
}

// A ProgramWriter with the shapes of the variables it defined, so each helper below
// declares its result type without the caller repeating it.
class Graph {
public:
    Graph() = default;

    // The name is used as given, without a counter, because it is the feature name by which a
    // caller of the finished model supplies the value.
    std::string input(const std::string& name, Shape shape, DType dtype = DType::fp32) {
        writer.addInput(name, shape, dtype);
        remember(name, shape, dtype);
        return name;
    }

    // A trained tensor, stored as it is in the weights file: float16 where the file holds
    // float16 (widening back is exact), float32 otherwise.
    std::string weight(const StoredTensor& tensor, const std::string& name, std::optional<Shape> shape = {}) {
        // A given shape only reinterprets the same values in the same order, for example a [bands,
        // frequencies] matrix as [1, bands, frequencies]. The check below compares element counts
        // and not layouts, so a swapped pair of dimensions passes it.
        const Shape declared = shape ? *shape : tensor.shape;
        if (elementCount(declared) != static_cast<std::int64_t>(tensor.values.size())) {
            throw std::runtime_error("weight " + name + " does not fit its declared shape");
        }
        // Tensors held as int8 rows also take the fp32 branch, since readWeights has already
        // multiplied them out to floats.
        const DType storage = tensor.storage == "fp16" ? DType::fp16 : DType::fp32;
        const std::string variable = writer.addConstant(unique(name), tensor.values, declared, storage);
        // Recorded as fp32 even when stored as fp16, so operations that take their result type
        // from this operand declare fp32.
        remember(variable, declared, DType::fp32);
        return variable;
    }

    // For values computed here and not taken directly from the file, such as the reordered LSTM
    // gates. They are stored at full float32 width.
    std::string floats(const std::string& name, const std::vector<float>& values, Shape shape) {
        const std::string variable = writer.addConstant(unique(name), values, shape, DType::fp32);
        remember(variable, shape, DType::fp32);
        return variable;
    }

    std::string integers(const std::string& name, const std::vector<std::int64_t>& values, Shape shape) {
        const std::string variable = writer.addIntegerConstant(unique(name), values, shape, DType::int32);
        remember(variable, shape, DType::int32);
        return variable;
    }

    // Adds one operation with a single result and returns the result's name. Without a name it
    // gets a unique one; a given name is used literally, which is how a result becomes an output
    // feature, so it must occur once per graph. Nested calls come out in dependency order, because
    // the operands are built before the operation that uses them. The type defaults to fp32, so
    // integer and boolean results must state theirs.
    std::string op(const std::string& type, std::vector<ml::mil::NamedOperand> inputs, Shape shape,
                   DType dtype = DType::fp32, const std::string& name = "") {
        const std::string variable = name.empty() ? unique(type) : name;
        writer.addOperation(type, std::move(inputs), ResultType{variable, dtype, shape});
        remember(variable, shape, dtype);
        return variable;
    }

    // Known only for variables that went through remember; for anything added directly on the
    // writer, at() throws std::out_of_range.
    const Shape& shape(const std::string& variable) const { return shapes_.at(variable); }
    DType dtype(const std::string& variable) const { return dtypes_.at(variable); }

    // --- layers ---

    std::string linear(const std::string& x, const TrainedWeights& w, const std::string& prefix,
                       const std::string& name = "") {
        // The matrix is laid out [outputs, inputs], so its first dimension replaces the last one
        // of x and the other dimensions pass through.
        const StoredTensor& matrix = w.at(prefix + ".weight");
        Shape out = shape(x);
        out.back() = matrix.shape[0];
        return op("linear",
                  {{"x", x}, {"weight", weight(matrix, prefix + ".weight")}, {"bias", weight(w.at(prefix + ".bias"), prefix + ".bias")}},
                  out, DType::fp32, name);
    }

    // Normalises over the last axis only, so x must have its features last; convolution transposes
    // back before calling it for this reason.
    std::string layerNorm(const std::string& x, const TrainedWeights& w, const std::string& prefix) {
        return op("layer_norm",
                  {{"x", x},
                   {"axes", InlineValue::integers({-1})},
                   {"gamma", weight(w.at(prefix + ".weight"), prefix + ".weight")},
                   {"beta", weight(w.at(prefix + ".bias"), prefix + ".bias")},
                   {"epsilon", InlineValue::scalar(1e-5)}},
                  shape(x));
    }

    // The result is declared fp32 whatever x holds, so this suits element-wise float operations
    // only.
    std::string unary(const std::string& type, const std::string& x) { return op(type, {{"x", x}}, shape(x)); }

    // The result shape follows the usual broadcasting rule: shapes are aligned at their last
    // dimension, missing leading dimensions count as 1, and the larger size wins. For example [1,
    // 188, 256] with [1, 188, 1] gives [1, 188, 256]. Sizes that differ must include a 1; this is
    // not checked here. The result takes its type from x.
    std::string binary(const std::string& type, const std::string& x, const std::string& y, const std::string& name = "") {
        const Shape& a = shape(x);
        const Shape& b = shape(y);
        Shape out(std::max(a.size(), b.size()), 1);
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The shorter shape is shifted right: for sizes 3 and 1 the offset is 2, so the lone
            // dimension lines up with index 2, and indices 0 and 1 read as 1.
            const std::int64_t da = i < out.size() - a.size() ? 1 : a[i - (out.size() - a.size())];
            const std::int64_t db = i < out.size() - b.size() ? 1 : b[i - (out.size() - b.size())];
            out[i] = std::max(da, db);
        }
        return op(type, {{"x", x}, {"y", y}}, out, dtype(x), name);
    }

    std::string scaled(const std::string& x, double factor) {
        return op("mul", {{"x", x}, {"y", InlineValue::scalar(factor)}}, shape(x));
    }

    std::string reshape(const std::string& x, Shape to, const std::string& name = "") {
        std::vector<std::int64_t> values(to.begin(), to.end());
        return op("reshape", {{"x", x}, {"shape", InlineValue::integers(values)}}, to, dtype(x), name);
    }

    // Output dimension i is input dimension perm[i]: [1, 188, 256] with {0, 2, 1} becomes [1, 256,
    // 188]. Negative axes are not accepted, because each is used directly as an index.
    std::string transpose(const std::string& x, std::vector<std::int64_t> perm, const std::string& name = "") {
        Shape out;
        for (auto axis : perm) out.push_back(shape(x)[static_cast<std::size_t>(axis)]);
        return op("transpose", {{"x", x}, {"perm", InlineValue::integers(perm)}}, out, dtype(x), name);
    }

    // One operation with several results, so it cannot go through op. The sizes must add up to the
    // length of the axis. Names come back in the order of the sizes.
    std::vector<std::string> split(const std::string& x, std::vector<std::int64_t> sizes, int axis) {
        std::vector<ResultType> results;
        std::vector<std::string> names;
        for (auto size : sizes) {
            Shape part = shape(x);
            // A negative axis counts from the end here, as it does in the operation: -1 on a rank
            // 3 shape is index 2.
            part[static_cast<std::size_t>(axis < 0 ? axis + static_cast<int>(part.size()) : axis)] = size;
            names.push_back(unique("split"));
            results.push_back(ResultType{names.back(), dtype(x), part});
            remember(names.back(), part, dtype(x));
        }
        writer.addOperation("split", {{"x", x}, {"split_sizes", InlineValue::integers(sizes)}, {"axis", InlineValue::integer(axis)}},
                            results);
        return names;
    }

    // A 1-D convolution with the PyTorch weight layout [C_out, C_in/groups, K].
    std::string conv1d(const std::string& x, const TrainedWeights& w, const std::string& prefix, int stride,
                       int padding, int groups) {
        // x is [batch, channels, length]. The same padding is applied to both ends, so with length
        // 1501, kernel 3, stride 2 and padding 1 the result has (1501 + 2 - 3) / 2 + 1 = 751
        // frames.
        const StoredTensor& kernel = w.at(prefix + ".weight");
        const std::int64_t length = shape(x)[2];
        const std::int64_t out = (length + 2 * padding - kernel.shape[2]) / stride + 1;
        return op("conv",
                  {{"x", x},
                   {"weight", weight(kernel, prefix + ".weight")},
                   {"bias", weight(w.at(prefix + ".bias"), prefix + ".bias")},
                   {"strides", InlineValue::integers({stride})},
                   {"pad_type", InlineValue::string("custom")},
                   {"pad", InlineValue::integers({padding, padding})},
                   {"dilations", InlineValue::integers({1})},
                   {"groups", InlineValue::integer(groups)}},
                  {shape(x)[0], kernel.shape[0], out});
    }

    // Public so that the bundle writers can set outputs and metadata and add operations with
    // several results. Variables added this way are not in the shape maps, so they can be operands
    // by name but cannot be passed to helpers that look up a shape.
    ProgramWriter writer;

private:
    // Replaces everything but letters and digits by an underscore and appends a running number:
    // "encoder.sub1.weight" becomes "encoder_sub1_weight_0" if it is the first. The number keeps
    // apart stems that become equal after the replacement, and repeated uses of one operation
    // type.
    std::string unique(const std::string& stem) {
        std::string base;
        for (char c : stem) base += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
        return base + "_" + std::to_string(counter_++);
    }
    void remember(const std::string& variable, Shape shape, DType dtype) {
        shapes_[variable] = std::move(shape);
        dtypes_[variable] = dtype;
    }

    int counter_ = 0;
    std::map<std::string, Shape> shapes_;
    std::map<std::string, DType> dtypes_;
};

// Feature names of the two front ends: the recogniser's and the CTC model's.
struct FrontEndNames {
    const char* audio;
    const char* mel;
    const char* model;
};
constexpr FrontEndNames recogniserNames{"audio_signal", "mel", "Preprocessor"};
constexpr FrontEndNames ctcNames{"audio", "melspectrogram_features", "MelSpectrogram"};

// Turns fixed-length audio into normalised log-mel frames. The program always yields melFrames
// frames; "mel_length" tells how many of them cover the audio, and the encoder masks the rest. The
// feature names differ between the two front ends, the arithmetic does not.
void writePreprocessor(const TrainedWeights& w, const fs::path& bundle, const FrontEndNames& names = recogniserNames) {
    Graph g;
    const int melBands = static_cast<int>(w.at("preprocessor.mel").shape[0]);
    const int frequencies = static_cast<int>(w.at("preprocessor.mel").shape[1]);
    const auto audio = g.input(names.audio, {1, ASRConstants::maxModelSamples});
    const auto length = g.input("audio_length", {1}, DType::int32);

    // Framing and DFT in one strided convolution over the zero-padded signal.
    const auto signal = g.reshape(audio, {1, 1, ASRConstants::maxModelSamples});
    // Half a window on each side puts the centre of frame i at sample i * hop, and makes the frame
    // count (samples + 400 - 400) / hop + 1, which is melFrames, for a DFT kernel 400 samples
    // long.
    const auto padded = g.op("pad",
                             {{"x", signal}, {"pad", InlineValue::integers({fftSize / 2, fftSize / 2})},
                              {"mode", InlineValue::string("constant")}, {"constant_val", InlineValue::scalar(0.0)}},
                             {1, 1, ASRConstants::maxModelSamples + fftSize});
    const auto basis = g.weight(w.at("preprocessor.dft"), "dft");
    const auto spectrum = g.op("conv",
                               {{"x", padded},
                                {"weight", basis},
                                {"strides", InlineValue::integers({hop})},
                                {"pad_type", InlineValue::string("valid")},
                                {"dilations", InlineValue::integers({1})},
                                {"groups", InlineValue::integer(1)}},
                               {1, 2 * frequencies, melFrames});
    // The kernel yields two channels per frequency, all of the first DFT part and then all of the
    // second. Squaring and adding them gives the power, whatever sign the second part was stored
    // with.
    const auto parts = g.split(spectrum, {frequencies, frequencies}, 1);
    const auto power = g.binary("add", g.binary("mul", parts[0], parts[0]), g.binary("mul", parts[1], parts[1]));
    const auto bank = g.weight(w.at("preprocessor.mel"), "mel_bank", Shape{1, melBands, frequencies});
    const auto energies = g.op("matmul", {{"x", bank}, {"y", power}}, {1, melBands, melFrames});
    // Digital silence has zero energy; with the guard its logarithm is about -16.6 where it would
    // otherwise be minus infinity, which would spread through the network.
    const auto guarded = g.op("add", {{"x", energies}, {"y", InlineValue::scalar(logGuard)}}, {1, melBands, melFrames});
    const auto logs = g.unary("log", guarded);
    const auto centred = g.binary("sub", logs, g.weight(w.at("preprocessor.mean"), "mean", Shape{1, melBands, 1}));
    // The last step carries the output feature's own name, so no separate renaming is needed. The
    // deviations are stored inverted, hence a multiplication.
    g.binary("mul", centred, g.weight(w.at("preprocessor.inv_std"), "inv_std", Shape{1, melBands, 1}), names.mel);

    // Frames of real audio: length / hop + 1 (frames are centred on multiples of the hop).
    const auto whole = g.op("floor_div", {{"x", length}, {"y", InlineValue::integer(hop)}}, {1}, DType::int32);
    // A length of 0 still counts one frame, hop - 1 samples also give 1, hop samples give 2, and
    // the full window gives 1501, matching the frames the convolution yields.
    g.op("add", {{"x", whole}, {"y", InlineValue::integer(1)}}, {1}, DType::int32, "mel_length");

    g.writer.addOutput(names.mel);
    g.writer.addOutput("mel_length");
    g.writer.setMetadata("com.sonvale.synthasr.model", names.model);
    g.writer.writeBundle(bundle);
}

// Normalise, widen, relu, narrow, then add half of the result to x. Each encoder block holds two
// of these, one at either end. The "down" layer must return to the width of x for the sum to fit.
std::string feedForward(Graph& g, const TrainedWeights& w, const std::string& x, const std::string& prefix) {
    const auto hidden = g.unary("relu", g.linear(g.layerNorm(x, w, prefix + ".norm"), w, prefix + ".up"));
    return g.binary("add", x, g.scaled(g.linear(hidden, w, prefix + ".down"), 0.5));
}

// Multi-head self-attention with a residual sum. keyBias is added along the key axis, so no frame
// draws on a masked one; the masked frames themselves still get an output.
std::string attention(Graph& g, const TrainedWeights& w, const std::string& x, const std::string& keyBias,
                      const std::string& prefix) {
    const std::int64_t dim = w.modelDim;
    const std::int64_t heads = w.heads;
    // modelDim must be a multiple of heads: the division drops a remainder, and the reshape to [1,
    // frames, heads, head] would then no longer hold all values.
    const std::int64_t head = dim / heads;
    const auto qkv = g.linear(g.layerNorm(x, w, prefix + ".norm"), w, prefix + ".qkv");
    const auto parts = g.split(qkv, {dim, dim, dim}, 2);
    auto byHead = [&](const std::string& part) {
        return g.transpose(g.reshape(part, {1, encoderFrames, heads, head}), {0, 2, 1, 3});
    };
    // Scaling the queries before the product equals scaling the scores after it. With 64 features
    // per head the factor is 1/8.
    const auto q = g.scaled(byHead(parts[0]), 1.0 / std::sqrt(static_cast<double>(head)));
    const auto k = byHead(parts[1]);
    const auto v = byHead(parts[2]);
    const auto scores = g.op("matmul", {{"x", q}, {"y", k}, {"transpose_y", InlineValue::boolean(true)}},
                             {1, heads, encoderFrames, encoderFrames});
    const auto masked = g.binary("add", scores, keyBias);
    const auto weights = g.op("softmax", {{"x", masked}, {"axis", InlineValue::integer(-1)}}, g.shape(masked));
    const auto mixed = g.op("matmul", {{"x", weights}, {"y", v}}, {1, heads, encoderFrames, head});
    // The heads must be moved back beside their features before the reshape, which only merges
    // neighbouring axes; without the transpose it would mix values of different frames.
    const auto joined = g.reshape(g.transpose(mixed, {0, 2, 1, 3}), {1, encoderFrames, dim});
    return g.binary("add", x, g.linear(joined, w, prefix + ".out"));
}

// Gated depthwise convolution over time with a residual sum. The linear layers and norms work with
// features last, the convolution with time last, hence the two transposes around it.
std::string convolution(Graph& g, const TrainedWeights& w, const std::string& x, const std::string& keep,
                        const std::string& prefix) {
    const std::int64_t dim = w.modelDim;
    const auto widened = g.linear(g.layerNorm(x, w, prefix + ".norm"), w, prefix + ".pointwise_in");
    const auto halves = g.split(widened, {dim, dim}, 2);
    // One half gates the other through the sigmoid. Multiplying by keep just before the
    // convolution sets the padding frames to zero, so the last real frames see zeros to their
    // right and not whatever the padding produced.
    const auto gated = g.binary("mul", g.binary("mul", halves[0], g.unary("sigmoid", halves[1])), keep);
    const auto channels = g.transpose(gated, {0, 2, 1});
    // Padding of half the kernel keeps the frame count for odd kernels only: kernel 9 pads 4 and
    // gives 188 + 8 - 9 + 1 = 188, while kernel 8 would give 189 and no longer fit the residual
    // sum. One group per channel makes it depthwise.
    const auto mixed = g.conv1d(channels, w, prefix + ".depthwise", 1, w.convKernel / 2, static_cast<int>(dim));
    const auto back = g.transpose(mixed, {0, 2, 1});
    const auto activated = g.unary("relu", g.layerNorm(back, w, prefix + ".depth_norm"));
    return g.binary("add", x, g.linear(activated, w, prefix + ".pointwise_out"));
}

// The recogniser's encoder ("mel" in, "encoder" [1, 1024, T] out) or, with `ctc`, the CTC
// model's ("melspectrogram_features" in, the CTC head's logits "ctc_head_raw_output"
// [1, T, pieces + blank] out).
void writeEncoder(const TrainedWeights& w, const fs::path& bundle, bool ctc = false) {
    Graph g;
    const int melBands = static_cast<int>(w.at("preprocessor.mel").shape[0]);
    const auto mel = g.input(ctc ? ctcNames.mel : recogniserNames.mel, {1, melBands, melFrames});
    const auto melLength = g.input("mel_length", {1}, DType::int32);
    if (ctc) {
        // A flag some published CTC encoders read; the caller may give it, this one ignores it.
        g.input("input_1", {1, 1, 1, 1}, DType::fp16);
        g.writer.setInputOptional("input_1");
    }

    auto x = g.unary("relu", g.conv1d(mel, w, "encoder.sub1", 2, 1, 1));
    x = g.unary("relu", g.conv1d(x, w, "encoder.sub2", 2, 1, 1));
    x = g.unary("relu", g.conv1d(x, w, "encoder.sub3", 2, 1, 1));
    // Kernel sizes come from the weights file, so a differently trained subsampling would end with
    // another length. Everything below declares encoderFrames, and stopping here avoids writing a
    // program with wrong shapes.
    if (g.shape(x)[2] != encoderFrames) throw std::runtime_error("unexpected subsampled length");
    x = g.transpose(x, {0, 2, 1});
    x = g.binary("add", x, g.weight(w.at("encoder.positions"), "positions"));

    // Whole 80 ms frames of real audio; later frames are masked out of attention and convolution.
    const auto shifted = g.op("add", {{"x", melLength}, {"y", InlineValue::integer(6)}}, {1}, DType::int32);
    // Equals three rounds of halving up to the whole frame: 1501 gives 1507 / 8 = 188, 10 gives 2,
    // 2 gives 1. A mel length of 1, from audio shorter than one hop, gives 0, and then every frame
    // is masked.
    const auto frames = g.op("floor_div", {{"x", shifted}, {"y", InlineValue::integer(8)}}, {1}, DType::int32,
                             "encoder_length");
    std::vector<std::int64_t> indices(encoderFrames);
    for (int i = 0; i < encoderFrames; ++i) indices[static_cast<std::size_t>(i)] = i;
    const auto positions = g.integers("frame_index", indices, {encoderFrames});
    // Frame i is real when i is below the encoder length. The comparison broadcasts the single
    // length over all frame indices, and both masks come from this one result, so attention and
    // convolution agree on where the audio ends.
    const auto valid = g.op("less", {{"x", positions}, {"y", frames}}, {encoderFrames}, DType::boolean);
    const auto bias = g.op("select", {{"cond", valid}, {"a", InlineValue::scalar(0.0)}, {"b", InlineValue::scalar(maskedScore)}},
                           {encoderFrames});
    // The shape [1, 1, 1, frames] lets the bias broadcast over heads and query frames and act on
    // keys alone.
    const auto keyBias = g.reshape(bias, {1, 1, 1, encoderFrames});
    const auto keepFlat = g.op("select", {{"cond", valid}, {"a", InlineValue::scalar(1.0)}, {"b", InlineValue::scalar(0.0)}},
                               {encoderFrames});
    const auto keep = g.reshape(keepFlat, {1, encoderFrames, 1});

    for (int block = 0; block < w.blocks; ++block) {
        const std::string prefix = "encoder.blocks." + std::to_string(block);
        x = feedForward(g, w, x, prefix + ".ff1");
        x = attention(g, w, x, keyBias, prefix + ".attention");
        x = convolution(g, w, x, keep, prefix + ".conv");
        x = feedForward(g, w, x, prefix + ".ff2");
        // The inner layers normalise their own input, so this closing norm is what bounds the sum
        // of the residuals before the next block.
        x = g.layerNorm(x, w, prefix + ".norm");
    }
    const auto projected = g.linear(x, w, "encoder.project");
    if (ctc) {
        g.linear(projected, w, "ctc", "ctc_head_raw_output");
        g.writer.addOutput("ctc_head_raw_output");
        g.writer.setMetadata("com.sonvale.synthasr.model", "AudioEncoder");
    } else {
        // Features go before time, so that one encoder frame has the shape [1, width, 1] which the
        // joint network takes as "encoder_step".
        g.transpose(projected, {0, 2, 1}, "encoder");
        g.writer.addOutput("encoder");
        g.writer.addOutput("encoder_length");
        g.writer.setMetadata("com.sonvale.synthasr.model", "Encoder");
    }
    g.writer.writeBundle(bundle);
}

// PyTorch keeps LSTM gates as input, forget, cell, output; the program's lstm wants input,
// forget, output, cell.
std::vector<float> lstmGates(const std::vector<float>& values, std::int64_t rowLength) {
    // values holds four blocks of lstmWidth rows, one per gate. Copying blocks 0, 1, 3, 2 swaps
    // the last two; the rows inside a block keep their order. A bias is passed with a row length
    // of 1.
    const std::size_t block = static_cast<std::size_t>(lstmWidth * rowLength);
    std::vector<float> out;
    out.reserve(values.size());
    for (int gate : {0, 1, 3, 2}) {
        out.insert(out.end(), values.begin() + static_cast<std::ptrdiff_t>(gate * block),
                   values.begin() + static_cast<std::ptrdiff_t>((gate + 1) * block));
    }
    return out;
}

// Writes one step of the two-layer LSTM that follows the tokens emitted so far. The program holds
// no state: the caller passes h_in and c_in and feeds h_out and c_out back in on the next step,
// which works because they have the same shape.
void writeDecoder(const TrainedWeights& w, const fs::path& bundle) {
    Graph g;
    // The word count is also the index of the extra embedding row for blank, so the table needs
    // one row more than there are words.
    const auto words = static_cast<std::int64_t>(w.words.size());
    const auto targets = g.input("targets", {1, 1}, DType::int32);
    g.input("target_length", {1}, DType::int32);
    const auto hIn = g.input("h_in", {2, 1, lstmWidth});
    const auto cIn = g.input("c_in", {2, 1, lstmWidth});

    // Blank and every id past the word list share the last embedding row.
    const auto ids = g.op("minimum", {{"x", targets}, {"y", InlineValue::integer(words)}}, {1, 1}, DType::int32);
    const StoredTensor& table = w.at("decoder.embed.weight");
    const auto embedded = g.op("gather", {{"x", g.weight(table, "embed")}, {"indices", ids}, {"axis", InlineValue::integer(0)}},
                               {1, 1, table.shape[1]});
    const auto hParts = g.split(hIn, {1, 1}, 0);
    const auto cParts = g.split(cIn, {1, 1}, 0);

    std::string sequence = embedded;
    std::vector<std::string> hOut, cOut;
    for (int layer = 0; layer < 2; ++layer) {
        const std::string suffix = "_l" + std::to_string(layer);
        const StoredTensor& inputWeights = w.at("decoder.lstm.weight_ih" + suffix);
        const StoredTensor& hiddenWeights = w.at("decoder.lstm.weight_hh" + suffix);
        const StoredTensor& inputBias = w.at("decoder.lstm.bias_ih" + suffix);
        const StoredTensor& hiddenBias = w.at("decoder.lstm.bias_hh" + suffix);
        std::vector<float> bias(inputBias.values.size());
        // PyTorch keeps two biases per gate that are simply added together; the program's lstm
        // takes one, so the sum is stored. It is reordered below like the weights, since all three
        // must agree on the gate order.
        for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = inputBias.values[i] + hiddenBias.values[i];
        const auto weightIh = g.floats("weight_ih" + suffix, lstmGates(inputWeights.values, inputWeights.shape[1]),
                                       inputWeights.shape);
        const auto weightHh = g.floats("weight_hh" + suffix, lstmGates(hiddenWeights.values, hiddenWeights.shape[1]),
                                       hiddenWeights.shape);
        const auto biasName = g.floats("bias" + suffix, lstmGates(bias, 1), {4 * lstmWidth});
        const auto h0 = g.reshape(hParts[static_cast<std::size_t>(layer)], {1, lstmWidth});
        const auto c0 = g.reshape(cParts[static_cast<std::size_t>(layer)], {1, lstmWidth});
        const std::string out = "lstm_out" + suffix, h = "lstm_h" + suffix, c = "lstm_c" + suffix;
        // Added directly on the writer because it has three results. Their shapes are not
        // remembered, so the steps after it also name their shapes themselves.
        g.writer.addOperation("lstm",
                              {{"x", sequence},
                               {"initial_h", h0},
                               {"initial_c", c0},
                               {"weight_ih", weightIh},
                               {"weight_hh", weightHh},
                               {"bias", biasName},
                               {"output_sequence", InlineValue::boolean(true)},
                               {"direction", InlineValue::string("forward")},
                               {"recurrent_activation", InlineValue::string("sigmoid")},
                               {"cell_activation", InlineValue::string("tanh")},
                               {"activation", InlineValue::string("tanh")}},
                              std::vector<ResultType>{{out, DType::fp32, {1, 1, lstmWidth}},
                                                      {h, DType::fp32, {1, lstmWidth}},
                                                      {c, DType::fp32, {1, lstmWidth}}});
        // The second layer reads the first layer's output sequence.
        sequence = out;
        hOut.push_back(h);
        cOut.push_back(c);
    }
    // Moves the sequence from [time, batch, width] to [batch, width, time], the layout of the
    // joint network's "decoder_step".
    g.writer.addOperation("transpose", {{"x", sequence}, {"perm", InlineValue::integers({1, 2, 0})}},
                          ResultType{"decoder", DType::fp32, {1, lstmWidth, 1}});
    // Stacking the two [1, width] states along a new first axis undoes the split of h_in at the
    // top, with layer 0 first.
    g.writer.addOperation("stack", {{"values", ml::mil::Operand::tuple(hOut)}, {"axis", InlineValue::integer(0)}},
                          ResultType{"h_out", DType::fp32, {2, 1, lstmWidth}});
    g.writer.addOperation("stack", {{"values", ml::mil::Operand::tuple(cOut)}, {"axis", InlineValue::integer(0)}},
                          ResultType{"c_out", DType::fp32, {2, 1, lstmWidth}});
    for (const char* name : {"decoder", "h_out", "c_out"}) g.writer.addOutput(name);
    g.writer.setMetadata("com.sonvale.synthasr.model", "Decoder");
    g.writer.writeBundle(bundle);
}

// Combines one encoder frame with one decoder output and reduces the scores to a decision: the
// best token, its probability and the best duration class. The caller gets no raw scores.
void writeJoint(const TrainedWeights& w, const fs::path& bundle) {
    Graph g;
    const auto words = static_cast<std::int64_t>(w.words.size());
    const auto encoderStep = g.input("encoder_step", {1, encoderWidth, 1});
    const auto decoderStep = g.input("decoder_step", {1, lstmWidth, 1});
    const auto e = g.linear(g.reshape(encoderStep, {1, encoderWidth}), w, "joint.encoder_in");
    const auto d = g.linear(g.reshape(decoderStep, {1, lstmWidth}), w, "joint.decoder_in");
    const auto logits = g.linear(g.unary("relu", g.binary("add", e, d)), w, "joint.out");
    // With 1000 words, joint.out must have 1006 outputs: classes 0 to 999 are words, 1000 is
    // blank, and the last five are durations.
    const auto parts = g.split(logits, {words + 1, durationBins}, 1);

    // The last token class is blank, reported with the blank id.
    const auto best = g.op("reduce_argmax", {{"x", parts[0]}, {"axis", InlineValue::integer(1)}, {"keep_dims", InlineValue::boolean(true)}},
                           {1, 1}, DType::int32);
    const auto isBlank = g.op("equal", {{"x", best}, {"y", InlineValue::integer(words)}}, {1, 1}, DType::boolean);
    // The class index of blank depends on the vocabulary size, so it is replaced by the fixed id:
    // with 1000 words, class 1000 leaves as 8192. The decoder's "minimum" turns that id back into
    // its row.
    const auto token = g.op("select", {{"cond", isBlank}, {"a", InlineValue::integer(blankId)}, {"b", best}}, {1, 1}, DType::int32);
    g.reshape(token, {1, 1, 1}, "token_id");
    // The softmax covers the token classes only, so the probability is not affected by the
    // duration scores. When blank wins, it is the probability of blank.
    const auto probabilities = g.op("softmax", {{"x", parts[0]}, {"axis", InlineValue::integer(1)}}, g.shape(parts[0]));
    const auto top = g.op("reduce_max", {{"x", probabilities}, {"axes", InlineValue::integers({1})}, {"keep_dims", InlineValue::boolean(true)}},
                          {1, 1});
    g.reshape(top, {1, 1, 1}, "token_prob");
    const auto bin = g.op("reduce_argmax", {{"x", parts[1]}, {"axis", InlineValue::integer(1)}, {"keep_dims", InlineValue::boolean(true)}},
                          {1, 1}, DType::int32);
    // This is the index of the winning class, 0 to 4, not a time.
    g.reshape(bin, {1, 1, 1}, "duration");
    for (const char* name : {"token_id", "token_prob", "duration"}) g.writer.addOutput(name);
    g.writer.setMetadata("com.sonvale.synthasr.model", "JointDecision");
    g.writer.writeBundle(bundle);
}

void writeJson(const nlohmann::ordered_json& json, const fs::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << json.dump(1) << '\n';
    // A stream that failed to open ignores the write and stays failed, so this one check reports
    // that case too.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Token id (decimal string) to its piece, as both the recogniser's and the CTC model's
// vocabulary files hold them.
void writeVocabulary(const TrainedWeights& w, const fs::path& file) {
    // The ordered kind of JSON keeps the ids in numeric order; the default kind sorts keys as text
    // and would put "10" before "2".
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (std::size_t id = 0; id < w.pieces.size(); ++id) json[std::to_string(id)] = w.pieces[id];
    writeJson(json, file);
}

// The pieces as a unigram tokenizer: lower-cased text, split at spaces with the boundary mark
// before every word, segmented over the scored pieces; piece 0 is the unknown token.
void writeTokenizer(const TrainedWeights& w, const fs::path& folder) {
    nlohmann::ordered_json vocab = nlohmann::ordered_json::array();
    // Each entry is a [piece, score] pair whose position is the piece's id, so the order must
    // match the vocabulary file. pieceScores must be as long as pieces; readWeights ensures that
    // when scores are present, and exportCtcBundles refuses weights without them.
    for (std::size_t id = 0; id < w.pieces.size(); ++id) vocab.push_back({w.pieces[id], w.pieceScores[id]});
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["normalizer"] = {{"type", "Lowercase"}};
    json["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"},
                             {"split", true}};
    json["model"] = {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}};
    writeJson(json, folder / "tokenizer.json");
    writeJson(nlohmann::ordered_json{{"tokenizer_class", "PreTrainedTokenizerFast"}, {"unk_token", w.pieces.at(0)}},
              folder / "tokenizer_config.json");
}

}  // namespace

const StoredTensor& TrainedWeights::at(const std::string& name) const {
    const auto found = tensors.find(name);
    // Names the missing tensor in the error, which the map's own at() would not do.
    if (found == tensors.end()) throw std::runtime_error("weights file lacks tensor " + name);
    return found->second;
}

// Splits the file at its first newline: the line before it is parsed as JSON, everything after it
// is kept as raw bytes. Binary mode matters, since a newline conversion would change the tensor
// data. An empty or malformed first line is an error; a file with nothing after it gives empty
// data.
JsonLineFile readJsonLineFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::string headerLine;
    std::getline(in, headerLine);
    std::stringstream rest;
    rest << in.rdbuf();
    JsonLineFile contents;
    try {
        contents.header = nlohmann::json::parse(headerLine);
    } catch (const nlohmann::json::exception& error) {
        throw std::runtime_error(file.string() + " does not start with a JSON line: " + error.what());
    }
    contents.data = rest.str();
    return contents;
}

// Checks the format number, fills in the vocabulary and sizes, then expands every tensor to
// floats. Keys missing from the header surface as exceptions of the JSON library.
TrainedWeights readWeights(const fs::path& file) {
    const JsonLineFile contents = readJsonLineFile(file);
    const nlohmann::json& header = contents.header;
    const std::string& data = contents.data;
    if (header.at("format").get<int>() != 1) throw std::runtime_error("unknown weights format");

    TrainedWeights weights;
    if (header.contains("pieces")) {
        weights.pieces = header.at("pieces").get<std::vector<std::string>>();
        // In both branches words and pieces end up the same length with matching ids, so a token
        // id indexes either one. Scores stay empty if the header gives none, which only the CTC
        // export objects to.
        weights.words = weights.pieces;
        if (header.contains("piece_scores")) weights.pieceScores = header.at("piece_scores").get<std::vector<double>>();
        if (!weights.pieceScores.empty() && weights.pieceScores.size() != weights.pieces.size()) {
            throw std::runtime_error("weights file has " + std::to_string(weights.pieceScores.size()) + " piece scores for " +
                                     std::to_string(weights.pieces.size()) + " pieces");
        }
    } else {
        // Whole words: each is one piece that starts a word.
        weights.words = header.at("words").get<std::vector<std::string>>();
        for (const auto& word : weights.words) weights.pieces.push_back("\u2581" + word);
    }
    if (weights.words.empty()) throw std::runtime_error("weights file has an empty vocabulary");
    const auto& sizes = header.at("sizes");
    weights.modelDim = sizes.at("model_dim").get<int>();
    weights.heads = sizes.at("heads").get<int>();
    weights.ffnDim = sizes.at("ffn_dim").get<int>();
    weights.convKernel = sizes.at("conv_kernel").get<int>();
    weights.blocks = sizes.at("blocks").get<int>();
    for (const auto& entry : header.at("tensors")) {
        StoredTensor tensor;
        tensor.shape = entry.at("shape").get<Shape>();
        tensor.storage = entry.at("storage").get<std::string>();
        // Offsets count from the first byte after the header line.
        const auto offset = entry.at("offset").get<std::size_t>();
        const auto bytes = entry.at("bytes").get<std::size_t>();
        if (offset + bytes > data.size()) throw std::runtime_error("weights file is truncated");
        const char* source = data.data() + offset;
        const auto count = static_cast<std::size_t>(elementCount(tensor.shape));
        tensor.values.resize(count);
        // The byte count must match the shape exactly for the named storage; anything else falls
        // through to the error at the end.
        if (tensor.storage == "fp32" && bytes == count * 4) {
            std::memcpy(tensor.values.data(), source, bytes);
        } else if (tensor.storage == "fp16" && bytes == count * 2) {
            // Half floats are expanded here, but the storage name stays with the tensor, and
            // Graph::weight uses it to store the constant as fp16 again.
            ml::mil::widenHalves(source, tensor.values.data(), static_cast<std::int64_t>(count));
        } else if (tensor.storage == "int8-rows" && tensor.shape.size() == 2 &&
                   bytes == static_cast<std::size_t>(tensor.shape[0]) * 4 + count) {
            const auto rows = static_cast<std::size_t>(tensor.shape[0]);
            const std::size_t columns = count / rows;
            for (std::size_t row = 0; row < rows; ++row) {
                float scale = 0;
                // Copied byte by byte because the scale may lie at an address not aligned for a
                // float.
                std::memcpy(&scale, source + 4 * row, 4);
                for (std::size_t column = 0; column < columns; ++column) {
                    // The cast matters where char is unsigned: the byte 0xFF must count as -1, so
                    // that a scale of 0.5 gives -0.5 and not 127.5.
                    const auto q = static_cast<std::int8_t>(source[4 * rows + row * columns + column]);
                    tensor.values[row * columns + column] = static_cast<float>(q) * scale;
                }
            }
        } else {
            throw std::runtime_error("tensor " + entry.at("name").get<std::string>() + " has a bad storage or size");
        }
        // If a name occurs twice, emplace keeps the first tensor and drops the later one.
        weights.tensors.emplace(entry.at("name").get<std::string>(), std::move(tensor));
    }
    return weights;
}

// Writes the four programs and the vocabulary of the recogniser and returns the folder it was
// given. An exception partway ends the export, and nothing here removes what was already written.
fs::path exportBundles(const TrainedWeights& weights, const fs::path& repositoryFolder) {
    fs::create_directories(repositoryFolder);
    writePreprocessor(weights, repositoryFolder / std::string(ModelNames::ASR::preprocessorFile));
    writeEncoder(weights, repositoryFolder / std::string(ModelNames::ASR::encoderFile));
    writeDecoder(weights, repositoryFolder / std::string(ModelNames::ASR::decoderFile));
    writeJoint(weights, repositoryFolder / std::string(ModelNames::ASR::jointFile));
    writeVocabulary(weights, repositoryFolder / std::string(ModelNames::ASR::vocabularyFile));
    return repositoryFolder;
}

fs::path exportCtcBundles(const TrainedWeights& weights, const fs::path& folder) {
    // Both checks come before the folder is made, so weights without a CTC head or scores leave
    // nothing behind on disk.
    if (weights.tensors.count("ctc.weight") == 0) throw std::runtime_error("weights file has no CTC head");
    if (weights.pieceScores.empty()) throw std::runtime_error("weights file has no piece scores for a tokenizer");
    fs::create_directories(folder);
    // ctcNames here and the true passed to writeEncoder belong together: the encoder then reads
    // the mel feature under the name this program gives it.
    writePreprocessor(weights, folder / std::string(ModelNames::CTC::melSpectrogramPath), ctcNames);
    writeEncoder(weights, folder / std::string(ModelNames::CTC::audioEncoderPath), true);
    writeVocabulary(weights, folder / std::string(ModelNames::CTC::vocabularyPath));
    writeTokenizer(weights, folder);
    return folder;
}

}  // namespace sonvale::synthasr
