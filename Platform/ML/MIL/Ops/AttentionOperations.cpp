// scaled_dot_product_attention: softmax(q kᵀ / sqrt(E) + mask) v over the last two axes, the
// leading (batch, head) axes broadcast as numpy does. Both products go through sgemm.

#include <cmath>
#include <limits>
#include <optional>

#include "Platform/ML/MIL/Kernels/MatrixProduct.hpp"
#include "Platform/ML/MIL/Kernels/Reduction.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

using kernels::Dims;

// The element strides of `dims` read as the right-aligned broadcast of `target`: 0 where
// `dims` has 1 (or lacks the axis) and the target does not.
Dims broadcastStrides(const Dims& dims, const Dims& target) {
    // Axes that `dims` lacks keep the initial 0. `dims` must not have more axes than `target`, or
    // the offset wraps around. For {2, 1} against {4, 2, 3} the offset is 1 and the strides are
    // {0, 1, 0}.
    Dims strides(target.size(), 0);
    const Dims own = kernels::contiguousStrides(dims);
    const std::size_t offset = target.size() - dims.size();
    for (std::size_t d = 0; d < dims.size(); ++d) strides[offset + d] = dims[d] == 1 ? 0 : own[d];
    return strides;
}

// The sizes shared by the load-time inference and the run, so that both apply the same checks.
struct AttentionShapes {
    Dims batch;  // broadcast leading axes
    std::int64_t queries = 0, keys = 0, depth = 0, valueDepth = 0;
    Dims output;
};

// Checks the operands against each other and derives the result's shape. Query {2, 8, 5, 64} with
// key and value {2, 1, 7, 64} gives batch {2, 8}, 5 queries, 7 keys and output {2, 8, 5, 64}.
AttentionShapes attentionShapes(const Dims& q, const Dims& k, const Dims& v, const Dims* mask) {
    // Has to come first: the subscripts below take size() - 2, which would wrap for a lower rank.
    if (q.size() < 2 || k.size() < 2 || v.size() < 2) throw kernels::KernelError("query, key and value need rank 2 or more");
    AttentionShapes s;
    s.queries = q[q.size() - 2];
    s.depth = q.back();
    s.keys = k[k.size() - 2];
    s.valueDepth = v.back();
    if (k.back() != s.depth) {
        throw kernels::KernelError("key " + kernels::dimsText(k) + " does not have the query's depth " + std::to_string(s.depth));
    }
    if (v[v.size() - 2] != s.keys) {
        throw kernels::KernelError("value " + kernels::dimsText(v) + " does not hold one row per key (" + std::to_string(s.keys) + ")");
    }
    s.batch = kernels::broadcastShapes(Dims(q.begin(), q.end() - 2), Dims(k.begin(), k.end() - 2));
    s.batch = kernels::broadcastShapes(s.batch, Dims(v.begin(), v.end() - 2));
    if (mask) {
        Dims full = s.batch;
        full.push_back(s.queries);
        full.push_back(s.keys);
        // The mask may be stretched to the scores but may not enlarge them, so each of its axes
        // must be 1 or match. A mask with too many axes skips the loop, where the right-aligned
        // index would wrap.
        bool fits = mask->size() <= full.size();
        for (std::size_t d = 0; fits && d < mask->size(); ++d) {
            const std::int64_t size = (*mask)[d], target = full[full.size() - mask->size() + d];
            fits = size == 1 || size == target;
        }
        if (!fits) {
            throw kernels::KernelError("attn_mask " + kernels::dimsText(*mask) + " does not broadcast to the scores " +
                                       kernels::dimsText(full));
        }
    }
    s.output = s.batch;
    s.output.push_back(s.queries);
    s.output.push_back(s.valueDepth);
    return s;
}

void runScaledDotProductAttention(OperationContext& context) {
    const Tensor& query = context.input("query");
    const Tensor& key = context.input("key");
    const Tensor& value = context.input("value");
    const Tensor* mask = context.find("attn_mask");
    // An operand that is given but holds a null tensor counts as no mask.
    if (mask && !*mask) mask = nullptr;
    if (mask && mask->kind() != StorageKind::boolean && mask->kind() != StorageKind::float32) {
        context.fail("attn_mask must be bool (true takes part) or float (added to the scores)");
    }
    const Dims maskDims = mask ? mask->shape() : Dims{};
    const AttentionShapes s =
        runKernel(context, [&] { return attentionShapes(query.shape(), key.shape(), value.shape(), mask ? &maskDims : nullptr); });
    Tensor out = context.makeUninitializedOutput(0, s.output);  // every row is written by the second product
    const FloatOperand q(query), k(key), v(value);
    std::optional<FloatOperand> additive;
    if (mask && mask->kind() == StorageKind::float32) additive.emplace(*mask);

    const Dims qBatch(query.shape().begin(), query.shape().end() - 2);
    const Dims kBatch(key.shape().begin(), key.shape().end() - 2);
    const Dims vBatch(value.shape().begin(), value.shape().end() - 2);
    // These strides cover the batch axes alone and so count whole matrices; the pointers in the
    // loop multiply them by the matrix size.
    const Dims qStrides = broadcastStrides(qBatch, s.batch), kStrides = broadcastStrides(kBatch, s.batch),
               vStrides = broadcastStrides(vBatch, s.batch);
    Dims scoreDims = s.batch;
    scoreDims.push_back(s.queries);
    scoreDims.push_back(s.keys);
    // Taken over the full score shape, since a mask can also broadcast along queries or keys. They
    // count single elements, so the mask offset is not scaled later.
    const Dims maskStrides = mask ? broadcastStrides(maskDims, scoreDims) : Dims{};
    std::size_t rank = s.batch.size();
    // The trailing batch axes along which key and value stay the same (the query heads sharing
    // one key-value head): the query rows for them follow each other, as do the result's, so
    // they fold into the rows of one pair of products that reads the keys and values once.
    // (The batch axes are those of query, key and value, so where key and value broadcast the
    // query has the axis.) The mask may still differ from row to row; it is added per row.
    while (rank > 0 && kStrides[rank - 1] == 0 && vStrides[rank - 1] == 0) --rank;
    // With query batch {2, 8} and key and value batch {2, 1}, the last axis folds: rank drops to
    // 1, folded is 8, and 5 queries make 40 rows in each of 2 products.
    const Dims foldedDims(s.batch.begin() + static_cast<std::ptrdiff_t>(rank), s.batch.end());
    const std::int64_t folded = kernels::elementCount(foldedDims);
    const std::int64_t rows = folded * s.queries;

    // A depth of 64 gives 0.125; a depth of 0 takes 1 to avoid dividing by zero.
    const float scale = s.depth > 0 ? static_cast<float>(1.0 / std::sqrt(static_cast<double>(s.depth))) : 1.0f;
    const std::int64_t batches = kernels::elementCount(Dims(s.batch.begin(), s.batch.begin() + static_cast<std::ptrdiff_t>(rank)));
    // Holds the scores of one folded group and is reused by the next: 40 rows of 7 keys take 280
    // floats.
    std::vector<float> scores(static_cast<std::size_t>(rows * s.keys));
    const Dims rowDims = {rows, s.keys};
    const std::size_t maskRank = s.batch.size();
    Dims index(rank, 0);
    for (std::int64_t b = 0; b < batches; ++b) {
        std::int64_t qOffset = 0, kOffset = 0, vOffset = 0, mOffset = 0;
        for (std::size_t d = 0; d < rank; ++d) {
            qOffset += index[d] * qStrides[d];
            kOffset += index[d] * kStrides[d];
            vOffset += index[d] * vStrides[d];
            if (mask) mOffset += index[d] * maskStrides[d];
        }
        const float* qb = q.data() + qOffset * s.queries * s.depth;
        const float* kb = k.data() + kOffset * s.keys * s.depth;
        const float* vb = v.data() + vOffset * s.keys * s.valueDepth;
        // The result has no broadcast axes, so its groups lie one after another and b alone gives
        // the position. This depends on `index` advancing in row-major order.
        float* ob = out.floats() + b * rows * s.valueDepth;
        if (s.keys == 0) {
            // With no keys there is nothing to sum. The output was made without a zero fill, so it
            // has to be cleared here.
            std::fill(ob, ob + rows * s.valueDepth, 0.0f);
        } else {
            kernels::gemm(false, true, rows, s.keys, s.depth, qb, kb, 0.0f, scores.data());
            // Scaling comes before the mask so that a float mask is added at its own size.
            for (auto& score : scores) score *= scale;
            if (mask) {
                // A stride is 0 where the mask has size 1 on that axis, which makes all queries or
                // all keys read the same mask element.
                const std::int64_t lStride = maskStrides[maskRank], sStride = maskStrides[maskRank + 1];
                const bool isBoolean = mask->kind() == StorageKind::boolean;
                Dims inner(foldedDims.size(), 0);
                for (std::int64_t f = 0; f < folded; ++f) {
                    std::int64_t fOffset = mOffset;
                    // Folded axis d is batch axis rank + d, so the mask still follows the query
                    // heads that the products treat as plain rows.
                    for (std::size_t d = 0; d < inner.size(); ++d) fOffset += inner[d] * maskStrides[rank + d];
                    for (std::int64_t l = 0; l < s.queries; ++l) {
                        float* row = scores.data() + (f * s.queries + l) * s.keys;
                        for (std::int64_t j = 0; j < s.keys; ++j) {
                            const std::int64_t at = fOffset + l * lStride + j * sStride;
                            if (isBoolean) {
                                // Minus infinity becomes a weight of 0 in the softmax beside a
                                // finite score, which removes that key from the sum.
                                if (!mask->uint8s()[at]) row[j] = -std::numeric_limits<float>::infinity();
                            } else {
                                row[j] += additive->data()[at];
                            }
                        }
                    }
                    // Counts up with the last axis fastest, matching the row order of the scores:
                    // for {2, 3} it goes (0,0), (0,1), (0,2), (1,0).
                    for (std::size_t d = inner.size(); d-- > 0;) {
                        if (++inner[d] < foldedDims[d]) break;
                        inner[d] = 0;
                    }
                }
            }
            // Runs in place along the keys, turning each row into that query's weights for the
            // product with the values.
            kernels::softmax(scores.data(), rowDims, 1, scores.data());
            kernels::gemm(false, false, rows, s.valueDepth, s.keys, scores.data(), vb, 0.0f, ob);
        }
        // Steps to the next unfolded batch index, carrying into the axis before it when one is
        // full; after the last group it wraps to zeros and the loop ends by count.
        for (std::size_t d = rank; d-- > 0;) {
            if (++index[d] < s.batch[d]) break;
            index[d] = 0;
        }
    }
    context.setOutput(0, std::move(out));
}

// An empty list means the shape cannot be told at load. Operands whose sizes are known but do not
// fit make attentionShapes() throw here, before anything runs.
std::vector<TensorType> inferScaledDotProductAttention(const InferenceContext& context) {
    const InferenceInput* q = context.find("query");
    const InferenceInput* k = context.find("key");
    const InferenceInput* v = context.find("value");
    const InferenceInput* mask = context.find("attn_mask");
    if (!q || !k || !v || q->types.empty() || k->types.empty() || v->types.empty()) return {};
    for (const auto* operand : {q, k, v, mask}) {
        // The mask pointer is null when no mask is given, so it is skipped and not taken as an
        // unknown size.
        if (!operand || operand->types.empty()) continue;
        for (auto d : operand->types[0].shape) {
            if (d < 0) return {};  // sizes known only when it runs
        }
    }
    const Dims maskDims = mask && !mask->types.empty() ? mask->types[0].shape : Dims{};
    const AttentionShapes s = attentionShapes(q->types[0].shape, k->types[0].shape, v->types[0].shape,
                                              mask && !mask->types.empty() ? &maskDims : nullptr);
    // Only the shape is worked out; the element type is copied from the declared result, or is
    // fp32 if none is declared.
    return {TensorType{context.declaredOutputs.empty() ? DType::fp32 : context.declaredOutputs[0].dtype, s.output}};
}

}  // namespace

void registerAttentionOperations(OperationRegistry& registry) {
    registry.add("scaled_dot_product_attention", runScaledDotProductAttention, inferScaledDotProductAttention);
}

}  // namespace ml::mil::ops
