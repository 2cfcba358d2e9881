#pragma once
// Writes ML Program bundles from a small C++ description of the graph, for tests and tools:
// the program text in either dialect, the weight blob file, metadata.json and the
// coremldata.bin marker. Nobody types blob offsets by hand.
//
//   ml::mil::ProgramWriter writer;                        // "program(1.3)", opset ios18
//   writer.addInput("x", {1, 4});
//   auto w = writer.addConstant("w", weights, {3, 4}, ml::mil::DType::fp16);  // fp16 storage
//   auto b = writer.addConstant("b", bias, {3});
//   auto y = writer.addOperation("linear", {{"x", "x"}, {"weight", w}, {"bias", b}},
//                                {"y", ml::mil::DType::fp32, {1, 3}});
//   writer.addOperation("softmax", {{"x", y}, {"axis", ml::mil::InlineValue::integer(-1)}},
//                       {"p", ml::mil::DType::fp32, {1, 3}});
//   writer.addOutput("p");
//   writer.writeBundle(folder / "Model.mlmodelc");
//
// Constants of 10 or more elements go to the weight file (as the converters do); smaller
// ones are written inline. Result types are declared by the caller (unknownDimension prints
// "?"); the interpreter checks them when it runs.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/ML/MIL/BlobFile.hpp"
#include "Platform/ML/MIL/Tensor.hpp"

namespace ml::mil {

enum class Dialect {
    v1_0,  // "program(1.0)", "tensor<int32, []>(1)" scalars, opset ios17
    v1_3,  // "program(1.3)", "int32(1)" scalars, opset ios18
};

/// A value written inline in the text: scalars, small lists, strings.
struct InlineValue {
    TensorType type;
    std::vector<double> numbers;
    std::vector<std::string> strings;

    static InlineValue integer(std::int64_t value, DType dtype = DType::int32);
    static InlineValue integers(std::vector<std::int64_t> values, DType dtype = DType::int32);
    static InlineValue scalar(double value, DType dtype = DType::fp32);
    static InlineValue floats(std::vector<float> values, Shape shape, DType dtype = DType::fp32);
    static InlineValue boolean(bool value);
    static InlineValue booleans(std::vector<bool> values);
    static InlineValue string(std::string value);
};

/// An operation's argument: a variable (implicit from a name), an inline value, or a tuple of
/// variables (concat's values).
struct Operand {
    Operand(const char* variable) : variable(variable) {}
    Operand(std::string variable) : variable(std::move(variable)) {}
    Operand(InlineValue value) : value(std::move(value)), isValue(true) {}
    static Operand tuple(std::vector<std::string> variables);

    std::string variable;
    InlineValue value;
    bool isValue = false;
    std::vector<std::string> tupleVariables;
    bool isTuple = false;
};

struct NamedOperand {
    std::string name;
    Operand operand;
};

/// A declared result of an operation.
struct ResultType {
    std::string name;
    DType dtype = DType::fp32;
    Shape shape;
};

class ProgramWriter {
public:
    explicit ProgramWriter(Dialect dialect = Dialect::v1_3);

    /// Declares a model input (a function parameter). Unknown dimensions print "?".
    void addInput(std::string name, Shape shape, DType dtype = DType::fp32);
    /// Declares a state input (state<tensor<...>>), read with read_state, written with write_state.
    void addState(std::string name, Shape shape, DType dtype = DType::fp16);
    /// Marks an input optional and/or gives its shape flexibility as metadata.json spells it
    /// ("1 × 80 × 1...3000", or enumerated "1 × 80 × 15 | 1 × 80 × 30").
    void setInputOptional(const std::string& name, bool optional = true);
    void setInputFlexibility(const std::string& name, std::string flexibility);

    /// Adds a constant of these values stored as `storage` (fp32 or fp16). Returns its name.
    std::string addConstant(std::string name, const std::vector<float>& values, Shape shape,
                            DType storage = DType::fp32);
    /// Integer constants (int32, int8, uint8, ...).
    std::string addIntegerConstant(std::string name, const std::vector<std::int64_t>& values, Shape shape,
                                   DType storage = DType::int32);
    /// A constant whose bytes are already in the blob layout of `dtype` (packed sub-byte
    /// data, ...): always goes to the weight file.
    std::string addRawConstant(std::string name, DType dtype, Shape shape, std::string bytes,
                               std::uint64_t paddingBits = 0);

    /// Adds an operation with named inputs (alphabetical order in the text, as converters
    /// print them) and attributes besides `name`. Returns the result names.
    std::vector<std::string> addOperation(std::string type, std::vector<NamedOperand> inputs,
                                          std::vector<ResultType> results,
                                          std::vector<std::pair<std::string, InlineValue>> attributes = {});
    /// Single-result shorthand.
    std::string addOperation(std::string type, std::vector<NamedOperand> inputs, ResultType result,
                             std::vector<std::pair<std::string, InlineValue>> attributes = {});
    /// A statement as raw text (for constructs the helpers do not cover).
    void addStatementText(std::string text);

    /// Names a function result (a model output), in order.
    void addOutput(std::string name);

    /// userDefinedMetadata entries of metadata.json.
    void setMetadata(std::string key, std::string value);
    /// Whether metadata.json lists the operation histogram (default true).
    void setWritesHistogram(bool writes) { writesHistogram_ = writes; }
    /// Extra histogram entries (a real bundle's keys such as "Ios17.lstm").
    void addHistogramEntry(std::string key, int count);

    std::string programText() const;
    std::string metadataJson() const;
    /// The weight file's bytes (empty when no constant went to it).
    const std::string& weightBytes();

    /// Writes the bundle folder: model.mil, weights/weight.bin (when any), metadata.json,
    /// coremldata.bin. Returns the path.
    std::filesystem::path writeBundle(const std::filesystem::path& bundlePath);

private:
    struct Parameter {
        std::string name;
        TensorType type;
        bool isState = false;
    };
    std::string scalarText(const InlineValue& value) const;
    std::string valueText(const InlineValue& value) const;
    std::string stringValue(const std::string& text) const;
    std::string typeText(DType dtype, const Shape& shape) const;
    std::string blobConstant(const std::string& name, DType dtype, const Shape& shape, const std::string& bytes,
                             std::uint64_t paddingBits);
    std::string opsetName() const;
    std::string inlineConstant(std::string name, const InlineValue& value);

    Dialect dialect_;
    std::vector<Parameter> parameters_;
    std::map<std::string, bool> optional_;
    std::map<std::string, std::string> flexibility_;
    std::vector<std::string> statements_;
    std::vector<std::string> outputs_;
    std::map<std::string, TensorType> types_;
    std::map<std::string, std::string> metadata_;
    std::map<std::string, int> histogram_;
    bool writesHistogram_ = true;
    BlobFileWriter blobs_;
    bool anyBlob_ = false;
};

/// "layer_norm" -> "layerNorm", as metadata.json's histogram spells operations.
std::string histogramSpelling(std::string_view operation);

}  // namespace ml::mil
