// linear and matmul, the products backed by sgemm, and einsum of two operands.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/MIL/Kernels/MatrixProduct.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// Computes linear, matmul and einsum of two operands on float data. linear and matmul check their
// shapes and leave the arithmetic to a kernel, while einsum parses its equation and does the sums
// itself with one counter per letter. Each run function gets its output from floatResult, fills it
// through floats() and hands it back with setFloatResult. The infer functions apply the shape
// rules of linear and matmul at load, and return no types while a shape is still open.
void runLinear(OperationContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& weight = context.input("weight");
    if (x.rank() < 1 || weight.rank() != 2) context.fail("x needs rank 1 or more and weight rank 2");
    const std::int64_t dIn = x.shape().back(), dOut = weight.shape()[0];
    // weight is laid out as outputs by inputs: [5, 4] takes 4 inputs and turns x [2, 3, 4] into
    // [2, 3, 5].
    if (weight.shape()[1] != dIn)
        context.fail("weight " + kernels::dimsText(weight.shape()) + " does not take inputs of " + std::to_string(dIn));
    const auto bias = optionalOperand(context, "bias");
    if (bias && kernels::elementCount(bias->shape()) != dOut) context.fail("bias needs one value per output");
    Shape shape = x.shape();
    shape.back() = dOut;
    Tensor out = floatResult(context, 0, shape);  // the product writes every element
    const FloatOperand a(x), w(weight);
    kernels::linear(a.data(), dIn == 0 ? 0 : x.count() / dIn, dIn, w.data(), dOut, bias ? bias->data() : nullptr,
                    out.floats());
    setFloatResult(context, 0, std::move(out));
}

void runMatmul(OperationContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& y = context.input("y");
    const bool transposeX = context.boolean("transpose_x", false);
    const bool transposeY = context.boolean("transpose_y", false);
    // inferMatmul calls matmulDims too, so the shape found at load and the one allocated here
    // follow one rule.
    const Shape shape = runKernel(context, [&] { return kernels::matmulDims(x.shape(), transposeX, y.shape(), transposeY); });
    Tensor out = floatResult(context, 0, shape);  // the product writes every element
    const FloatOperand a(x), b(y);
    kernels::matmul(a.data(), x.shape(), transposeX, b.data(), y.shape(), transposeY, out.floats());
    setFloatResult(context, 0, std::move(out));
}

// Repeats the shape test of runLinear by hand, so a change to what one accepts must be made in the
// other.
std::vector<TensorType> inferLinear(const InferenceContext& context) {
    const Shape* x = knownShape(context, "x");
    const Shape* weight = knownShape(context, "weight");
    if (!x || !weight) return {};
    if (x->empty() || weight->size() != 2 || weight->at(1) != x->back())
        throw std::runtime_error("weight " + kernels::dimsText(*weight) + " does not take x " + kernels::dimsText(*x));
    Shape out = *x;
    out.back() = weight->at(0);
    return {{declaredType(context), out}};
}

std::vector<TensorType> inferMatmul(const InferenceContext& context) {
    const Shape* x = knownShape(context, "x");
    const Shape* y = knownShape(context, "y");
    if (!x || !y) return {};
    auto flag = [&](const char* name) {
        const Tensor* value = constantInput(context, name);
        return value && value->boolean(0);
    };
    try {
        return {{declaredType(context), kernels::matmulDims(*x, flag("transpose_x"), *y, flag("transpose_y"))}};
    } catch (const kernels::KernelError& error) {
        // The kernel's error is passed on as a runtime_error with its text unchanged.
        throw std::runtime_error(error.what());
    }
}

// einsum of two operands, "nchw,nwhu->nchu" (and the rank-3 "chw,whr->chr") or any other
// equation of the same kind: one letter per axis, no ellipsis; letters left out of the result
// are summed over, a letter of size 1 in one operand broadcasts against the other.
void runEinsum(OperationContext& context) {
    const auto values = context.tuple("values");
    if (values.size() != 2) context.fail("values must hold two tensors");
    const std::string equation = context.string("equation");
    const auto comma = equation.find(','), arrow = equation.find("->");
    if (comma == std::string::npos || arrow == std::string::npos || arrow < comma)
        context.fail("equation \"" + equation + "\" is not of the form \"ab,bc->ac\"");
    // In "ab,bc->ac" the comma is at 2 and the arrow at 5, which yields the terms "ab", "bc" and
    // "ac".
    const std::string terms[3] = {equation.substr(0, comma), equation.substr(comma + 1, arrow - comma - 1),
                                  equation.substr(arrow + 2)};
    std::string letters;  // every letter, result letters first
    // With the result letters first, every per-letter array splits in two: entries below kept
    // belong to the result, the rest are summed over. "ab,bc->ac" gives "acb". The range test also
    // turns away spaces and a second comma.
    for (char c : terms[2] + terms[0] + terms[1]) {
        if (c < 'a' || c > 'z') context.fail("equation \"" + equation + "\" may hold only lower-case letters");
        if (letters.find(c) == std::string::npos) letters += c;
    }
    // strides holds one entry per letter and operand, so a term that walks two axes with one
    // letter, such as "ii", cannot be expressed.
    for (const auto& term : terms)
        for (std::size_t i = 0; i < term.size(); ++i)
            if (term.find(term[i], i + 1) != std::string::npos)
                context.fail("a letter repeats within \"" + term + "\"");
    for (char c : terms[2])
        if (terms[0].find(c) == std::string::npos && terms[1].find(c) == std::string::npos)
            context.fail("result letter '" + std::string(1, c) + "' is in neither operand");
    std::vector<std::int64_t> extent(letters.size(), 1);
    for (int k = 0; k < 2; ++k) {
        if (values[k].rank() != terms[k].size())
            context.fail("operand " + std::to_string(k) + " " + kernels::dimsText(values[k].shape()) + " does not match \"" +
                         terms[k] + "\"");
        for (std::size_t i = 0; i < terms[k].size(); ++i) {
            // Extents start at 1 and take on the first size that differs from 1: sizes 1 and 3
            // give 3 in either order, while 3 and 4 fail.
            auto& e = extent[letters.find(terms[k][i])];
            const std::int64_t d = values[k].shape()[i];
            if (e != 1 && d != 1 && e != d)
                context.fail("letter '" + std::string(1, terms[k][i]) + "' has sizes " + std::to_string(e) + " and " +
                             std::to_string(d));
            if (d != 1) e = d;
        }
    }
    // The stride of each letter in each operand (0 where absent or broadcast).
    std::vector<std::int64_t> strides[2];
    // With a stride of 0 the same element is read again as the letter advances, which is how
    // broadcasting works here. For "ab,bc->ac" with shapes [2, 3] and [3, 4], the strides in the
    // order a, c, b are 3, 0, 1 and 0, 1, 4.
    for (int k = 0; k < 2; ++k) {
        strides[k].assign(letters.size(), 0);
        const Shape contiguous = kernels::contiguousStrides(values[k].shape());
        for (std::size_t i = 0; i < terms[k].size(); ++i)
            if (values[k].shape()[i] != 1) strides[k][letters.find(terms[k][i])] = contiguous[i];
    }
    Shape shape;
    for (char c : terms[2]) shape.push_back(extent[letters.find(c)]);
    const std::size_t kept = terms[2].size();
    // Stays 1 when no letter is left out of the result, so the inner loop runs once and gives a
    // plain product.
    std::int64_t summed = 1;
    for (std::size_t l = kept; l < letters.size(); ++l) summed *= extent[l];
    Tensor out = floatResult(context, 0, shape);
    const FloatOperand a(values[0]), b(values[1]);
    std::vector<std::int64_t> index(letters.size(), 0);
    const std::int64_t results = out.count();
    // Each r fixes the result letters, and the inner loop runs through the summed ones. In the
    // example above, r = 5 stands for a = 1, c = 1: the bases are 3 and 1, and elements 3, 4, 5
    // are paired with 1, 5, 9.
    for (std::int64_t r = 0; r < results; ++r) {
        std::int64_t baseA = 0, baseB = 0;
        for (std::size_t l = 0; l < kept; ++l) {
            baseA += index[l] * strides[0][l];
            baseB += index[l] * strides[1][l];
        }
        double sum = 0.0;
        std::fill(index.begin() + static_cast<std::ptrdiff_t>(kept), index.end(), 0);
        for (std::int64_t s = 0; s < summed; ++s) {
            std::int64_t atA = baseA, atB = baseB;
            for (std::size_t l = kept; l < letters.size(); ++l) {
                atA += index[l] * strides[0][l];
                atB += index[l] * strides[1][l];
            }
            // The cast makes the product double as well as the sum, so rounding to float happens
            // once per result.
            sum += static_cast<double>(a.data()[atA]) * b.data()[atB];
            // Counts like an odometer, last letter fastest: a counter that reaches its extent
            // returns to 0 and carries to the letter before it. Comparing before the decrement
            // ends the loop at kept without the unsigned l wrapping round.
            for (std::size_t l = letters.size(); l-- > kept;) {
                if (++index[l] < extent[l]) break;
                index[l] = 0;
            }
        }
        out.floats()[r] = static_cast<float>(sum);
        // Steps the result letters in row-major order, which keeps index in line with r.
        for (std::size_t l = kept; l-- > 0;) {
            if (++index[l] < extent[l]) break;
            index[l] = 0;
        }
    }
    setFloatResult(context, 0, std::move(out));
}

}  // namespace

// einsum is added without an inference function, so its equation and sizes are checked in
// runEinsum alone.
void registerLinearOperations(OperationRegistry& registry) {
    registry.add("einsum", runEinsum);
    registry.add("linear", runLinear, inferLinear);
    registry.add("matmul", runMatmul, inferMatmul);
}

}  // namespace ml::mil::ops
