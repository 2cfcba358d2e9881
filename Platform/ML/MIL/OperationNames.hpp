#pragma once
// The two spellings of every operation name: the program text's ("reduce_l2_norm") and the one
// metadata.json's operation histogram uses ("Ios17.reduceL2Norm"). A table and not a case rule:
// turning "reduceL2Norm" back into words cannot tell "l2" from "l_2" or "exp2" from "exp_2".

#include <span>
#include <string>
#include <string_view>

namespace ml::mil {

struct OperationSpelling {
    std::string_view name;          // as the program text writes it: "layer_norm"
    std::string_view histogramKey;  // as the histogram writes it, without the opset: "layerNorm"
};

/// Every operation the public opsets define, sorted by name.
std::span<const OperationSpelling> operationSpellings();

/// "layer_norm" -> "layerNorm". An operation outside the table (one a caller registered itself)
/// is spelt by joining its words, each after the first capitalised.
std::string histogramKeyOf(std::string_view operation);

/// The operation a histogram key names: "Ios17.reduceL2Norm" -> "reduce_l2_norm", "Tile" ->
/// "tile". A key outside the table names a registered operation whose spelling it is, else it
/// comes back split into lower-case words ("layerNormFancy" -> "layer_norm_fancy") so that the
/// message refusing the bundle reads like the program's own names.
std::string operationNameOfHistogramKey(std::string_view key);

}  // namespace ml::mil
