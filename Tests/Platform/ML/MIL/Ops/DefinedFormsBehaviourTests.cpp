// Bad operands of the operations that complete the public opsets (and of the forms that follow
// their definitions now) fail naming the operation and the problem, never reading out of bounds.

#include <gtest/gtest.h>

#include "OpsFixture.hpp"

namespace ml::mil::testing {
namespace {

// Makes the string operands, such as modes and equations. The explicit std::string matters: C++
// prefers turning a bare character pointer into a bool over building a string from it, and
// Tensor::scalar is given bools in this file too, so a mode passed as a plain literal could end up
// as the boolean true.
Tensor text(const char* value) { return Tensor::scalar(std::string(value)); }
// The float parameter fixes the element type. number(0) and number(1) are written with integer
// literals in the table but still give float tensors, where Tensor::scalar(0) would be handed an
// int. Use it for scales, biases, thresholds and padding values, which are real numbers even when
// they look whole.
Tensor number(float value) { return Tensor::scalar(value); }
// The int32 counterpart of number, for axes, block sizes, bit counts and target sizes. It also
// fills the tuple operands of reshape_like, where begins and ends hold one scalar per reference
// tensor. Operands with several integers in one tensor, such as block_shape or lengths, are made
// with ints and an explicit shape instead.
Tensor integer(std::int32_t value) { return Tensor::scalar(value); }

// Starts a call with x already in place; the row adds the other operands and the declared outputs.
// The default shape is one image of four channels, 2 by 2, which a block size of 2 divides evenly,
// so a row about channels or rank passes a shape of its own: six channels are not a multiple of 2
// * 2, and [1, 4, 2] lacks an axis. Zeros will do for x, as these rows turn on shapes, modes and
// parameters and not on pixel values.
OperationCall image(const char* type, Shape shape = {1, 4, 2, 2}) { return OperationCall{type}.input("x", zeros(std::move(shape))); }

// Builds a complete resample call in which the three mode names are the only things that vary.
// Each row using it gets one name wrong and keeps the other two from the accepted ones, for
// example "cubic" beside "constant" and "unnormalized", so the message has to name that one mode.
// The row with badly shaped coordinates cannot use this helper, because the shape is fixed here,
// and spells out its operands itself.
OperationCall resample(const char* sampling, const char* padding, const char* coordinates) {
    // The coordinates are [1, H_out, W_out, 2], a pair for each point of a 2 by 2 result, and the
    // declared output keeps the batch and the four channels of x. Every operand is given, down to
    // align_corners, so that a missing input cannot be the reason for the refusal in place of the
    // mode under test.
    return image("resample")
        .input("coordinates", zeros({1, 2, 2, 2}))
        .input("sampling_mode", text(sampling))
        .input("padding_mode", text(padding))
        .input("padding_value", number(0))
        .input("coordinates_mode", text(coordinates))
        .input("align_corners", Tensor::scalar(false))
        .output(DType::fp32, {1, 4, 2, 2});
}

// Each row pairs one call with a piece of the message it must fail with. A row should break a
// single rule: if it breaks two, it passes only as long as the expected one is checked first, and
// reordering checks in the operation would then upset it. Leaving an operand out is either the
// fault itself, as with clamped_relu without beta, or a use of the default: reverse_sequence
// without batch_axis ends up with both axes equal and is refused for that.
TEST(DefinedFormsBehaviour, BadOperandsFailNamingTheOperationAndTheProblem) {
    // The numbers in a message come from the operands beside it, so change them together. Two-bit
    // weights hold 0..3, which refuses the value 4, and index a table of 2^2 = 4 entries, which
    // refuses three. Crops of 3 and 2 remove 5 rows where a batch of 4 with 2 by 2 blocks yields
    // only 2 * 2 = 4. For scatter_nd, one index into a [2, 2] tensor picks a whole row, so the
    // updates must be [1, 2]. With box_indices 0 and 3 only box 1 is wrong, as there is one image.
    const std::vector<Refusal> cases = {
        // Rearrangements.
        {OperationCall{"flatten2d"}.input("x", zeros({2, 3})).input("axis", integer(3)).output(DType::fp32, {6, 1}),
         "axis 3 is outside -rank..rank"},
        {OperationCall{"reshape_like"}
             .input("x", zeros({2, 3}))
             .tupleInput("ref_tensors", {zeros({4})})
             .tupleInput("begins", {integer(0)})
             .tupleInput("ends", {integer(1)})
             .tupleInput("end_masks", {Tensor::scalar(false)})
             .output(DType::fp32, {4}),
         "cannot reshape [2, 3] to [4]"},
        {OperationCall{"reshape_like"}
             .input("x", zeros({2}))
             .tupleInput("ref_tensors", {zeros({2})})
             .tupleInput("begins", {integer(0)})
             .tupleInput("ends", {integer(3)})
             .tupleInput("end_masks", {Tensor::scalar(false)})
             .output(DType::fp32, {2}),
         "lie outside its rank 1"},
        {OperationCall{"reverse"}.input("x", zeros({2, 2})).input("axes", ints({0, -2}, {2})).output(DType::fp32, {2, 2}),
         "is given twice"},
        {OperationCall{"reverse_sequence"}.input("x", zeros({3, 2})).input("lengths", ints({4, 1}, {2})).input("batch_axis", integer(1))
             .output(DType::fp32, {3, 2}),
         "length 4 is outside 0..3"},
        {OperationCall{"reverse_sequence"}.input("x", zeros({3, 2})).input("lengths", ints({1}, {1})).input("batch_axis", integer(1))
             .output(DType::fp32, {3, 2}),
         "lengths needs one entry per batch entry (2)"},
        {OperationCall{"reverse_sequence"}.input("x", zeros({3, 2})).input("lengths", ints({1, 1, 1}, {3})).output(DType::fp32, {3, 2}),
         "seq_axis and batch_axis must differ"},
        {image("depth_to_space", {1, 6, 2, 2}).input("block_size", integer(2)).output(DType::fp32, {1, 1, 4, 4}),
         "the channels 6 are not a multiple of block_size^2"},
        {image("space_to_depth", {1, 1, 3, 4}).input("block_size", integer(2)).output(DType::fp32, {1, 4, 1, 2}),
         "height and width must be multiples of block_size"},
        {image("pixel_shuffle", {1, 4, 2}).input("upscale_factor", integer(2)).output(DType::fp32, {1, 1, 4}),
         "x must be [N, C, H, W]"},
        {image("pixel_unshuffle").input("downscale_factor", integer(0)).output(DType::fp32, {1, 4, 2, 2}),
         "downscale_factor must be positive"},
        {image("space_to_batch", {1, 1, 3, 4}).input("block_shape", ints({2, 2}, {2})).input("paddings", ints({0, 0, 0, 0}, {2, 2}))
             .output(DType::fp32, {4, 1, 1, 2}),
         "the padded spatial axes must be multiples of block_shape"},
        {image("space_to_batch", {1, 1, 4, 4}).input("block_shape", ints({2, 2, 2}, {3})).input("paddings", ints({0, 0}, {1, 2}))
             .output(DType::fp32, {4, 1, 2, 2}),
         "block_shape needs one entry per spatial axis"},
        {image("batch_to_space", {3, 1, 2, 2}).input("block_shape", ints({2, 2}, {2})).input("crops", ints({0, 0, 0, 0}, {2, 2}))
             .output(DType::fp32, {1, 1, 4, 4}),
         "the batch 3 is not a multiple of the block count"},
        {image("batch_to_space", {4, 1, 2, 2}).input("block_shape", ints({2, 2}, {2})).input("crops", ints({3, 2, 0, 0}, {2, 2}))
             .output(DType::fp32, {1, 1, 0, 4}),
         "crops must not be negative nor exceed the spatial axes"},
        // Activations with parameters, scatter_nd, einsum.
        {OperationCall{"prelu"}.input("x", zeros({1, 3, 2})).input("alpha", floats({1, 2}, {2})).output(DType::fp32, {1, 3, 2}),
         "alpha needs one value per channel (3)"},
        {OperationCall{"softplus_parametric"}.input("x", zeros({1, 2, 2})).input("alpha", floats({1, 2}, {2})).output(DType::fp32, {1, 2, 2}),
         "input \"beta\" is missing"},
        {OperationCall{"clamped_relu"}.input("x", zeros({2})).input("alpha", number(0.1f)).output(DType::fp32, {2}),
         "input \"beta\" is missing"},
        {OperationCall{"scatter_nd"}.input("data", zeros({2, 2})).input("indices", ints({0, 0, 0}, {1, 3})).input("updates", zeros({1}))
             .output(DType::fp32, {2, 2}),
         "the last axis of indices (3) must be 1..2"},
        {OperationCall{"scatter_nd"}.input("data", zeros({2, 2})).input("indices", ints({2}, {1, 1})).input("updates", zeros({1, 2}))
             .output(DType::fp32, {2, 2}),
         "index 2 is out of range for axis 0 of size 2"},
        {OperationCall{"scatter_nd"}.input("data", zeros({2, 2})).input("indices", ints({1}, {1, 1})).input("updates", zeros({2}))
             .output(DType::fp32, {2, 2}),
         "updates [2] must be [1, 2]"},
        {OperationCall{"einsum"}.tupleInput("values", {zeros({2, 3}), zeros({4, 5})}).input("equation", text("ab,bc->ac"))
             .output(DType::fp32, {2, 5}),
         "letter 'b' has sizes 3 and 4"},
        {OperationCall{"einsum"}.tupleInput("values", {zeros({2, 3}), zeros({3, 5})}).input("equation", text("ab,bc"))
             .output(DType::fp32, {2, 5}),
         "is not of the form"},
        {OperationCall{"einsum"}.tupleInput("values", {zeros({2, 3}), zeros({3, 5})}).input("equation", text("ab,bc->ad"))
             .output(DType::fp32, {2, 5}),
         "result letter 'd' is in neither operand"},
        {OperationCall{"einsum"}.tupleInput("values", {zeros({2, 3})}).input("equation", text("ab->a")).output(DType::fp32, {2}),
         "values must hold two tensors"},
        // Weights.
        {OperationCall{"constexpr_lut_to_sparse"}
             .input("indices_mask", ints({1, 0, 1}, {3}))
             .input("indices_nonzero_data", ints({0}, {1}))
             .input("lut", zeros({1, 2, 1}))
             .output(DType::uint1, {3})
             .output(DType::fp32, {2}),
         "constexpr_lut_to_sparse:"},
        {OperationCall{"conv_quantized"}
             .input("x", zeros({1, 1, 2, 2}))
             .input("weight", Tensor::fromInts({1}, {1, 1, 1, 1}, DType::uint8))
             .input("quantization_type", text("palette"))
             .input("quant_scale", number(1))
             .input("quant_bias", number(0))
             .output(DType::fp32, {1, 1, 2, 2}),
         "quantization_type must be \"linear\" or \"lut\", not \"palette\""},
        {OperationCall{"conv_quantized"}
             .input("x", zeros({1, 1, 2, 2}))
             .input("weight", Tensor::fromInts({1}, {1, 1, 1, 1}, DType::uint8))
             .input("quantization_type", text("lut"))
             .input("nbits", integer(2))
             .input("quant_scale", floats({1, 2, 3}, {3}))
             .input("quant_bias", number(0))
             .output(DType::fp32, {1, 1, 2, 2}),
         "quant_scale holds the look-up table: 4 values for 2-bit weights"},
        {OperationCall{"conv_quantized"}
             .input("x", zeros({1, 1, 2, 2}))
             .input("weight", Tensor::fromInts({4}, {1, 1, 1, 1}, DType::uint8))
             .input("quantization_type", text("linear"))
             .input("nbits", integer(2))
             .input("quant_scale", number(1))
             .input("quant_bias", number(0))
             .output(DType::fp32, {1, 1, 2, 2}),
         "weight value 4 does not fit in 2 bits"},
        {OperationCall{"conv_quantized"}
             .input("x", zeros({1, 1, 2, 2}))
             .input("weight", Tensor::fromInts({1}, {1, 1, 1, 1}, DType::uint8))
             .input("quantization_type", text("linear"))
             .input("nbits", integer(9))
             .input("quant_scale", number(1))
             .input("quant_bias", number(0))
             .output(DType::fp32, {1, 1, 2, 2}),
         "nbits must be between 1 and 8, not 9"},
        {OperationCall{"conv_quantized"}
             .input("x", zeros({1, 1, 2, 2}))
             .input("weight", Tensor::fromInts({1, 2}, {2, 1, 1, 1}, DType::uint8))
             .input("quantization_type", text("linear"))
             .input("quant_scale", floats({1, 2, 3}, {3}))
             .input("quant_bias", number(0))
             .output(DType::fp32, {1, 2, 2, 2}),
         "quant_scale needs one value or one per output channel (2)"},
        {OperationCall{"conv"}.input("x", zeros({1, 2, 2, 2, 2})).input("weight", zeros({1, 2, 3, 1, 1})).output(DType::fp32, {1, 1, 0, 2, 2}),
         "does not fit the padded input"},
        {OperationCall{"conv"}.input("x", zeros({1, 2, 2, 2, 2})).input("weight", zeros({1, 2, 1, 1, 1})).input("strides", ints({1, 1}, {2}))
             .output(DType::fp32, {1, 1, 2, 2, 2}),
         "strides and dilations need one entry per spatial axis (3)"},
        // Pooling, normalisation, recurrence.
        {image("l2_pool").input("kernel_sizes", ints({3, 3}, {2})).output(DType::fp32, {1, 4, 0, 0}),
         "the window is larger than the padded input"},
        {image("local_response_norm").input("size", integer(0)).output(DType::fp32, {1, 4, 2, 2}), "size must be positive"},
        {OperationCall{"rnn"}.input("x", zeros({2, 1, 3})).input("initial_h", zeros({1, 2})).input("weight_ih", zeros({2, 3}))
             .input("weight_hh", zeros({2, 3})).output(DType::fp32, {1, 1, 2}).output(DType::fp32, {1, 2}),
         "weight_hh must be [H, H]"},
        {OperationCall{"rnn"}.input("x", zeros({2, 1, 3})).input("weight_ih", zeros({2, 3})).input("weight_hh", zeros({2, 2}))
             .output(DType::fp32, {1, 1, 2}).output(DType::fp32, {1, 2}),
         "input \"initial_h\" is missing"},
        {OperationCall{"rnn"}.input("x", zeros({2, 1, 3})).input("initial_h", zeros({1, 2})).input("weight_ih", zeros({2, 3}))
             .input("weight_hh", zeros({2, 2})).input("direction", text("bidirectional"))
             .output(DType::fp32, {1, 1, 2}).output(DType::fp32, {1, 2}),
         "direction \"bidirectional\" is not supported"},
        {OperationCall{"lstm"}.input("x", zeros({1, 1, 1})).input("weight_ih", zeros({4, 1})).input("weight_hh", zeros({4, 1}))
             .input("recurrent_activation", text("hardsigmoid"))
             .output(DType::fp32, {1, 1, 1}).output(DType::fp32, {1, 1}).output(DType::fp32, {1, 1}),
         "recurrent_activation \"hardsigmoid\" is not supported"},
        // Images.
        {image("upsample_bilinear").input("align_corners", Tensor::scalar(true)).input("half_pixel_centers", Tensor::scalar(true))
             .output(DType::fp32, {1, 4, 2, 2}),
         "align_corners and half_pixel_centers cannot both be true"},
        {OperationCall{"upsample_bilinear"}.input("x", zeros({4, 2})).output(DType::fp32, {4, 2}), "x must have rank 3 or more"},
        {image("resize_bilinear").input("target_size_height", integer(0)).output(DType::fp32, {1, 4, 0, 1}),
         "target sizes must be positive"},
        {image("resize_bilinear").input("sampling_mode", text("CORNERS")).output(DType::fp32, {1, 4, 1, 1}),
         "unknown sampling_mode \"CORNERS\""},
        {image("resize_nearest_neighbor").input("target_size_height", integer(2)).output(DType::fp32, {1, 4, 2, 2}),
         "input \"target_size_width\" is missing"},
        {image("crop").input("crop_height", ints({1, 2}, {2})).input("crop_width", ints({0, 0}, {2})).output(DType::fp32, {1, 4, 0, 2}),
         "the crop amounts must not be negative nor exceed [2, 2]"},
        {resample("cubic", "constant", "unnormalized"), "unknown sampling_mode \"cubic\""},
        {resample("bilinear", "wrap", "unnormalized"), "unknown padding_mode \"wrap\""},
        {resample("bilinear", "border", "pixels"), "unknown coordinates_mode \"pixels\""},
        {image("resample").input("coordinates", zeros({1, 2, 2, 3})).input("sampling_mode", text("bilinear"))
             .input("padding_mode", text("border")).input("padding_value", number(0)).input("coordinates_mode", text("unnormalized"))
             .input("align_corners", Tensor::scalar(false)).output(DType::fp32, {1, 4, 2, 2}),
         "coordinates must be [1, H_out, W_out, 2]"},
        {image("affine").input("transform_matrix", zeros({1, 4})).input("output_height", integer(2)).input("output_width", integer(2))
             .input("sampling_mode", text("bilinear")).input("padding_mode", text("border")).input("padding_value", number(0))
             .input("coordinates_mode", text("unnormalized")).input("align_corners", Tensor::scalar(false))
             .output(DType::fp32, {1, 4, 2, 2}),
         "transform_matrix must be [1, 6] or [1, 6]"},
        {image("crop_resize").input("boxes", zeros({2, 4})).input("box_indices", ints({0, 3}, {2})).output(DType::fp32, {2, 4, 1, 1}),
         "box 1 names image 3 of 1"},
        {image("crop_resize").input("roi", zeros({1, 1, 3, 1, 1})).output(DType::fp32, {1, 1, 4, 1, 1}),
         "roi must be [N, 1, 4, 1, 1] or [N, 1, 5, 1, 1]"},
        {image("crop_resize").input("boxes", zeros({1, 4})).input("box_coordinate_mode", text("CORNERS")).output(DType::fp32, {1, 4, 1, 1}),
         "unknown box_coordinate_mode \"CORNERS\""},
        {OperationCall{"non_maximum_suppression"}.input("boxes", zeros({1, 2, 4})).input("scores", zeros({1, 3, 1}))
             .input("iou_threshold", number(0.5f)).input("max_boxes", integer(1))
             .output(DType::fp32, {1, 1, 4}).output(DType::fp32, {1, 1, 1}).output(DType::int32, {1, 1}).output(DType::int32, {1}),
         "scores must be [1, 2, K]"},
        {OperationCall{"non_maximum_suppression"}.input("boxes", zeros({1, 2, 4})).input("scores", zeros({1, 2, 1}))
             .input("iou_threshold", number(0.5f)).input("max_boxes", integer(0))
             .output(DType::fp32, {1, 0, 4}).output(DType::fp32, {1, 0, 1}).output(DType::int32, {1, 0}).output(DType::int32, {1}),
         "max_boxes must be positive"},
    };
    // No bundle or program text is written here, so the outputs a program would declare come from
    // the output calls of each row, one for each result and in the operation's order: two for rnn,
    // three for lstm, four for non_maximum_suppression. Their shapes are declared even where no
    // valid result exists, such as the zero height for a window larger than its input. A new row
    // needs them as well, or it may be refused for its outputs and not for the operand it is
    // about.
    expectEachRefused(cases);
}

}  // namespace
}  // namespace ml::mil::testing
