/*
 * Converts operation names between the underscore spelling and the capitalised one, in both
 * directions. A fixed table answers first: by binary search from the name, by a linear scan from
 * the key. Names outside it are joined by rule, and keys outside it are compared with the joined
 * names of the registered operations before being split at their capitals. That last step is a
 * guess at a readable name, so a caller cannot take the result as proof that the operation exists.
 */
#include "Platform/ML/MIL/OperationNames.hpp"

#include <algorithm>

#include "Platform/ML/MIL/Operation.hpp"
#include "Platform/Text/Ascii/AsciiCase.hpp"

namespace ml::mil {

namespace {

// Must stay sorted by the first column in byte order, or the binary search in histogramKeyOf()
// misses entries. An underscore sorts after digits and before lower-case letters, so "max_pool"
// stands before "maximum" and "l2_norm" before "layer_norm".
constexpr OperationSpelling spellings[] = {
    {"abs", "abs"},
    {"acos", "acos"},
    {"add", "add"},
    {"affine", "affine"},
    {"argsort", "argsort"},
    {"asin", "asin"},
    {"atan", "atan"},
    {"atanh", "atanh"},
    {"avg_pool", "avgPool"},
    {"band_part", "bandPart"},
    {"batch_norm", "batchNorm"},
    {"batch_to_space", "batchToSpace"},
    {"cast", "cast"},
    {"ceil", "ceil"},
    {"clamped_relu", "clampedRelu"},
    {"classify", "classify"},
    {"clip", "clip"},
    {"concat", "concat"},
    {"cond", "cond"},
    {"const", "const"},
    {"constexpr_affine_dequantize", "constexprAffineDequantize"},
    {"constexpr_blockwise_shift_scale", "constexprBlockwiseShiftScale"},
    {"constexpr_cast", "constexprCast"},
    {"constexpr_lut_to_dense", "constexprLutToDense"},
    {"constexpr_lut_to_sparse", "constexprLutToSparse"},
    {"constexpr_sparse_blockwise_shift_scale", "constexprSparseBlockwiseShiftScale"},
    {"constexpr_sparse_to_dense", "constexprSparseToDense"},
    {"conv", "conv"},
    {"conv_quantized", "convQuantized"},
    {"conv_transpose", "convTranspose"},
    {"cos", "cos"},
    {"cosh", "cosh"},
    {"crop", "crop"},
    {"crop_resize", "cropResize"},
    {"cumsum", "cumsum"},
    {"depth_to_space", "depthToSpace"},
    {"dequantize", "dequantize"},
    {"einsum", "einsum"},
    {"elu", "elu"},
    {"equal", "equal"},
    {"erf", "erf"},
    {"exp", "exp"},
    {"exp2", "exp2"},
    {"expand_dims", "expandDims"},
    {"fill", "fill"},
    {"fill_like", "fillLike"},
    {"flatten2d", "flatten2d"},
    {"floor", "floor"},
    {"floor_div", "floorDiv"},
    {"gather", "gather"},
    {"gather_along_axis", "gatherAlongAxis"},
    {"gather_nd", "gatherNd"},
    {"gelu", "gelu"},
    {"greater", "greater"},
    {"greater_equal", "greaterEqual"},
    {"gru", "gru"},
    {"identity", "identity"},
    {"instance_norm", "instanceNorm"},
    {"inverse", "inverse"},
    {"l2_norm", "l2Norm"},
    {"l2_pool", "l2Pool"},
    {"layer_norm", "layerNorm"},
    {"leaky_relu", "leakyRelu"},
    {"less", "less"},
    {"less_equal", "lessEqual"},
    {"linear", "linear"},
    {"linear_activation", "linearActivation"},
    {"list_gather", "listGather"},
    {"list_length", "listLength"},
    {"list_read", "listRead"},
    {"list_scatter", "listScatter"},
    {"list_write", "listWrite"},
    {"local_response_norm", "localResponseNorm"},
    {"log", "log"},
    {"logical_and", "logicalAnd"},
    {"logical_not", "logicalNot"},
    {"logical_or", "logicalOr"},
    {"logical_xor", "logicalXor"},
    {"lstm", "lstm"},
    {"make_list", "makeList"},
    {"matmul", "matmul"},
    {"max_pool", "maxPool"},
    {"maximum", "maximum"},
    {"minimum", "minimum"},
    {"mod", "mod"},
    {"mul", "mul"},
    {"non_maximum_suppression", "nonMaximumSuppression"},
    {"non_zero", "nonZero"},
    {"not_equal", "notEqual"},
    {"one_hot", "oneHot"},
    {"pad", "pad"},
    {"pixel_shuffle", "pixelShuffle"},
    {"pixel_unshuffle", "pixelUnshuffle"},
    {"pow", "pow"},
    {"prelu", "prelu"},
    {"quantize", "quantize"},
    {"random_bernoulli", "randomBernoulli"},
    {"random_categorical", "randomCategorical"},
    {"random_normal", "randomNormal"},
    {"random_uniform", "randomUniform"},
    {"range_1d", "range1d"},
    {"read_state", "readState"},
    {"real_div", "realDiv"},
    {"reduce_argmax", "reduceArgmax"},
    {"reduce_argmin", "reduceArgmin"},
    {"reduce_l1_norm", "reduceL1Norm"},
    {"reduce_l2_norm", "reduceL2Norm"},
    {"reduce_log_sum", "reduceLogSum"},
    {"reduce_log_sum_exp", "reduceLogSumExp"},
    {"reduce_max", "reduceMax"},
    {"reduce_mean", "reduceMean"},
    {"reduce_min", "reduceMin"},
    {"reduce_prod", "reduceProd"},
    {"reduce_sum", "reduceSum"},
    {"reduce_sum_square", "reduceSumSquare"},
    {"relu", "relu"},
    {"relu6", "relu6"},
    {"resample", "resample"},
    {"reshape", "reshape"},
    {"reshape_like", "reshapeLike"},
    {"resize", "resize"},
    {"resize_bilinear", "resizeBilinear"},
    {"resize_nearest_neighbor", "resizeNearestNeighbor"},
    {"reverse", "reverse"},
    {"reverse_sequence", "reverseSequence"},
    {"rnn", "rnn"},
    {"round", "round"},
    {"rsqrt", "rsqrt"},
    {"scaled_dot_product_attention", "scaledDotProductAttention"},
    {"scaled_tanh", "scaledTanh"},
    {"scatter", "scatter"},
    {"scatter_along_axis", "scatterAlongAxis"},
    {"scatter_nd", "scatterNd"},
    {"select", "select"},
    {"shape", "shape"},
    {"sigmoid", "sigmoid"},
    {"sigmoid_hard", "sigmoidHard"},
    {"sign", "sign"},
    {"silu", "silu"},
    {"sin", "sin"},
    {"sinh", "sinh"},
    {"slice_by_index", "sliceByIndex"},
    {"slice_by_size", "sliceBySize"},
    {"slice_update", "sliceUpdate"},
    {"sliding_windows", "slidingWindows"},
    {"softmax", "softmax"},
    {"softplus", "softplus"},
    {"softplus_parametric", "softplusParametric"},
    {"softsign", "softsign"},
    {"space_to_batch", "spaceToBatch"},
    {"space_to_depth", "spaceToDepth"},
    {"split", "split"},
    {"sqrt", "sqrt"},
    {"square", "square"},
    {"squeeze", "squeeze"},
    {"stack", "stack"},
    {"sub", "sub"},
    {"tan", "tan"},
    {"tanh", "tanh"},
    {"threshold", "threshold"},
    {"thresholded_relu", "thresholdedRelu"},
    {"tile", "tile"},
    {"topk", "topk"},
    {"transpose", "transpose"},
    {"upsample_bilinear", "upsampleBilinear"},
    {"upsample_nearest_neighbor", "upsampleNearestNeighbor"},
    {"while_loop", "whileLoop"},
    {"write_state", "writeState"},
};

// Drops underscores and capitalises the character after them: "reduce_l2_norm" becomes
// "reduceL2Norm". A digit has no upper case but still uses up the flag, so "range_1d" becomes
// "range1d". Repeated underscores count as one and a trailing one vanishes, which means different
// names can join to the same key.
std::string joinWords(std::string_view operation) {
    std::string out;
    bool upper = false;
    for (char c : operation) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper ? text::asciiUppercase(c) : c;
        upper = false;
    }
    return out;
}

// Starts a new word at each capital, so a run of them splits into single letters: "aBC" becomes
// "a_b_c". Digits do not start a word, so "range1d" would stay as it is; the table is what
// restores "range_1d".
std::string splitWords(std::string_view key) {
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        // The test on i keeps a leading capital from producing a name that begins with an
        // underscore.
        if (i > 0 && text::isAsciiUppercase(c)) out += '_';
        out += text::asciiLowercase(c);
    }
    return out;
}

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run.
std::span<const OperationSpelling> operationSpellings() { return spellings; }

std::string histogramKeyOf(std::string_view operation) {
    // lower_bound returns the first entry not less than the name, which is a hit only if the names
    // are equal. "abt", for example, lands on "acos", and a name after the last entry lands on the
    // end, which must not be dereferenced.
    const auto found = std::lower_bound(std::begin(spellings), std::end(spellings), operation,
                                        [](const OperationSpelling& s, std::string_view name) { return s.name < name; });
    if (found != std::end(spellings) && found->name == operation) return std::string(found->histogramKey);
    return joinWords(operation);
}

// The steps run from the most to the least reliable: table, registered operations, then splitting
// the words.
std::string operationNameOfHistogramKey(std::string_view key) {
    // Cuts at the last dot, and a key without one is kept whole. A key that ends in a dot leaves
    // an empty spelling, hence the check before its first character is touched.
    if (const auto dot = key.rfind('.'); dot != std::string_view::npos) key = key.substr(dot + 1);
    std::string spelling(key);
    // Keys without an opset start with a capital ("Tile").
    if (!spelling.empty()) spelling[0] = text::asciiLowercase(spelling[0]);
    // The table is ordered by name and not by key, so a binary search would not work here. The
    // comparison is case-sensitive beyond the first letter, which was lowered above.
    for (const auto& s : spellings) {
        if (s.histogramKey == spelling) return std::string(s.name);
    }
    // Registered names are joined and compared because joining loses information and cannot be
    // undone. If two names join to the same key, the first in sorted order wins. Reaching this
    // line may be the first use of the registry and so fill it.
    for (const auto& name : OperationRegistry::shared().names()) {
        if (joinWords(name) == spelling) return name;
    }
    return splitWords(spelling);
}

}  // namespace ml::mil
