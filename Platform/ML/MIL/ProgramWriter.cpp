/*
 * Builds a textual MIL program from calls and writes it as a bundle directory with its metadata
 * and, when needed, a weight file. Each add call formats its statement at once and appends it, so
 * definitions must be added before the statements that read them. The same calls record name types
 * and operation counts, from which the metadata is later derived. Long constants go to a blob
 * store, leaving their record offset in the statement. The dialect chosen at construction governs
 * both spelling and version fields, and writing the bundle comes last because it renders whatever
 * has accumulated by then.
 */
#include "Platform/ML/MIL/ProgramWriter.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/DSP/HalfFloat.hpp"
#include "Platform/ML/MIL/OperationNames.hpp"


namespace ml::mil {

namespace fs = std::filesystem;

namespace {

// Renders one element as the program text spells it. Integers and booleans go through long long,
// so 3.0 held as a double prints as "3", and non-finite floats become words before any digit
// formatting.
std::string numberText(double value, DType dtype) {
    if (isInteger(dtype) || dtype == DType::boolean) return std::to_string(static_cast<long long>(value));
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // Rounding to the storage precision first makes the text show the value that will really be
    // held: 0.1 as fp16 is 0.0999755859375 and prints as "0.0999755859". Nine significant digits
    // are enough to restore any 32-bit float exactly.
    const double exact = dtype == DType::fp16 ? static_cast<double>(roundToHalf(static_cast<float>(value)))
                                              : static_cast<double>(static_cast<float>(value));
    // to_chars writes the point whatever locale the host process chose, as the reader reads it.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, exact, std::chars_format::general, 9);
    std::string text(buffer, written.ptr);
    // Whole numbers come out bare, so "1" gets a suffix and becomes "1.0", which keeps it visibly
    // a float. Text with an exponent, such as "1e+10", is left as it is.
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

// Quotes the text and escapes the quote, backslash, newline and tab; every other byte passes
// through unchanged. For example, a"b becomes "a\"b" with the outer quotes included.
std::string escaped(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// Gives the spelling used in the metadata's feature entries, which differs from the one in the
// program text. Types without a case of their own, boolean among them, are reported as Float32.
std::string arrayDataTypeName(DType dtype) {
    switch (dtype) {
        case DType::fp16: return "Float16";
        case DType::fp64: return "Float64";
        case DType::int32: return "Int32";
        case DType::int8: return "Int8";
        default: return "Float32";
    }
}

// Negative dimensions stand for unknown sizes and print as a question mark: {-1, 3} gives "[?,
// 3]", and rank 0 gives "[]".
std::string shapeListText(const Shape& shape) {
    std::string out = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k) out += ", ";
        out += shape[k] < 0 ? "?" : std::to_string(shape[k]);
    }
    return out + "]";
}

}  // namespace

// Numbers of every type are held as doubles, so integers stay exact up to a magnitude of 2^53. The
// empty shape marks a scalar, which valueText tests to choose the bracketless form.
InlineValue InlineValue::integer(std::int64_t value, DType dtype) {
    return InlineValue{{dtype, {}}, {static_cast<double>(value)}, {}};
}
// The result has rank 1 even for a single value: {7} gets shape [1], not []. Callers wanting
// another rank replace the shape afterwards, as addIntegerConstant does.
InlineValue InlineValue::integers(std::vector<std::int64_t> values, DType dtype) {
    InlineValue out{{dtype, {static_cast<std::int64_t>(values.size())}}, {}, {}};
    for (auto value : values) out.numbers.push_back(static_cast<double>(value));
    return out;
}
InlineValue InlineValue::scalar(double value, DType dtype) { return InlineValue{{dtype, {}}, {value}, {}}; }
// The shape is taken as given and not compared with the number of values; addConstant makes that
// check before calling.
InlineValue InlineValue::floats(std::vector<float> values, Shape shape, DType dtype) {
    InlineValue out{{dtype, std::move(shape)}, {}, {}};
    for (auto value : values) out.numbers.push_back(value);
    return out;
}
// Booleans are stored as 1.0 or 0.0 among the numbers, and the writer turns any nonzero number
// back into "true".
InlineValue InlineValue::boolean(bool value) { return InlineValue{{DType::boolean, {}}, {value ? 1.0 : 0.0}, {}}; }
InlineValue InlineValue::booleans(std::vector<bool> values) {
    InlineValue out{{DType::boolean, {static_cast<std::int64_t>(values.size())}}, {}, {}};
    for (bool value : values) out.numbers.push_back(value ? 1.0 : 0.0);
    return out;
}
InlineValue InlineValue::string(std::string value) { return InlineValue{{DType::string, {}}, {}, {std::move(value)}}; }

// The variable name stays empty because addOperation tests isTuple first and prints the list
// instead, for example "(a, b)".
Operand Operand::tuple(std::vector<std::string> variables) {
    Operand operand("");
    operand.tupleVariables = std::move(variables);
    operand.isTuple = true;
    return operand;
}

ProgramWriter::ProgramWriter(Dialect dialect) : dialect_(dialect) {}

// The type is recorded under the name so that an input returned directly as an output can still be
// described. That copy has to come first, since the next line moves both name and shape.
void ProgramWriter::addInput(std::string name, Shape shape, DType dtype) {
    types_[name] = {dtype, shape};
    parameters_.push_back({std::move(name), {dtype, std::move(shape)}, false});
}

// States share the parameter list with inputs, so the order of the calls is the order in the
// function signature. The flag makes programText wrap the type in "state<...>" and sends the entry
// to a separate metadata schema.
void ProgramWriter::addState(std::string name, Shape shape, DType dtype) {
    types_[name] = {dtype, shape};
    parameters_.push_back({std::move(name), {dtype, std::move(shape)}, true});
}

// Kept by name and looked up when the metadata is rendered, so this may be called before or after
// addInput. The program text does not change.
void ProgramWriter::setInputOptional(const std::string& name, bool optional) { optional_[name] = optional; }
void ProgramWriter::setInputFlexibility(const std::string& name, std::string flexibility) {
    flexibility_[name] = std::move(flexibility);
}

// Must agree with the histogram prefix and specification version in metadataJson, which branch on
// the same dialect: ios18 goes with "Ios18." and 9, ios17 with "Ios17." and 8.
std::string ProgramWriter::opsetName() const { return dialect_ == Dialect::v1_3 ? "ios18" : "ios17"; }

std::string ProgramWriter::typeText(DType dtype, const Shape& shape) const {
    return TensorType{dtype, shape}.text();
}

// Reads element 0 with at(), so a value with no element throws std::out_of_range instead of
// producing malformed text.
std::string ProgramWriter::scalarText(const InlineValue& value) const {
    // 1.3 spells rank-0 values "int32(1)"; 1.0 "tensor<int32, []>(1)".
    return (dialect_ == Dialect::v1_3 ? std::string(name(value.type.dtype)) : typeText(value.type.dtype, {})) + "(" +
           (value.type.dtype == DType::string ? escaped(value.strings.at(0))
            : value.type.dtype == DType::boolean ? std::string(value.numbers.at(0) != 0 ? "true" : "false")
                                                 : numberText(value.numbers.at(0), value.type.dtype)) +
           ")";
}

std::string ProgramWriter::stringValue(const std::string& text) const {
    return scalarText(InlineValue::string(text));
}

std::string ProgramWriter::valueText(const InlineValue& value) const {
    if (value.type.shape.empty()) return scalarText(value);
    // Nested brackets by rank, row-major.
    const Shape& shape = value.type.shape;
    // One running index is shared by all recursion levels. It advances once per leaf, which is
    // what makes the flat storage come out in row-major order.
    std::size_t index = 0;
    std::string out;
    auto leaf = [&](std::size_t i) {
        if (value.type.dtype == DType::string) return escaped(value.strings.at(i));
        if (value.type.dtype == DType::boolean) return std::string(value.numbers.at(i) != 0 ? "true" : "false");
        return numberText(value.numbers.at(i), value.type.dtype);
    };
    // Each call prints one axis and recurses until the last, where it takes elements. Shape [2, 2]
    // with 1, 2, 3, 4 gives "[[1, 2], [3, 4]]", and a zero-length axis gives "[]". Too few
    // elements for the shape makes leaf's at() throw. It is a std::function because a plain lambda
    // cannot name itself.
    std::function<void(std::size_t)> emit = [&](std::size_t axis) {
        out += "[";
        for (std::int64_t k = 0; k < shape[axis]; ++k) {
            if (k) out += ", ";
            if (axis + 1 == shape.size()) {
                out += leaf(index++);
            } else {
                emit(axis + 1);
            }
        }
        out += "]";
    };
    emit(0);
    return typeText(value.type.dtype, shape) + "(" + out + ")";
}

// Stores the bytes in the blob store and adds a const statement that refers to them by offset. A
// type the weight file has no code for is refused before anything is recorded.
std::string ProgramWriter::blobConstant(const std::string& constantName, DType dtype, const Shape& shape,
                                        const std::string& bytes, std::uint64_t paddingBits) {
    auto type = blobDataType(dtype);
    if (!type) throw std::invalid_argument(std::string("a weight file cannot hold ") + ml::mil::name(dtype));
    // The append must come before the statement is built, since the offset it returns is written
    // into the text.
    const std::uint64_t recordOffset = blobs_.append(*type, bytes.data(), bytes.size(), paddingBits);
    // Set once the append has succeeded; weightBytes and writeBundle consult it to decide whether
    // there is any weight data to hand out.
    anyBlob_ = true;
    const std::string typeName = typeText(dtype, shape);
    const std::string offset = dialect_ == Dialect::v1_3 ? "uint64(" + std::to_string(recordOffset) + ")"
                                                         : "tensor<uint64, []>(" + std::to_string(recordOffset) + ")";
    statements_.push_back(typeName + " " + constantName + " = const()[name = " + stringValue(constantName) +
                          ", val = " + typeName + "(BLOBFILE(path = " + stringValue("@model_path/weights/weight.bin") +
                          ", offset = " + offset + "))];");
    types_[constantName] = {dtype, shape};
    ++histogram_["const"];
    return constantName;
}

// Writes the values into the statement itself. The name is both the variable and the "name"
// attribute, and it is returned so that it can be passed straight on as an operand.
std::string ProgramWriter::inlineConstant(std::string constantName, const InlineValue& value) {
    const std::string typeName = typeText(value.type.dtype, value.type.shape);
    statements_.push_back(typeName + " " + constantName + " = const()[name = " + stringValue(constantName) +
                          ", val = " + valueText(value) + "];");
    types_[constantName] = value.type;
    ++histogram_["const"];
    return constantName;
}

// Checks the values against the shape, then chooses where they live: up to 9 values are written
// inline, 10 or more go to the weight file. A scalar shape [] needs exactly one value.
std::string ProgramWriter::addConstant(std::string constantName, const std::vector<float>& values, Shape shape,
                                       DType storage) {
    auto count = checkedElementCount(shape);
    if (!count || *count != static_cast<std::int64_t>(values.size())) {
        throw std::invalid_argument("constant " + constantName + ": " + std::to_string(values.size()) +
                                    " values for shape " + shapeListText(shape));
    }
    if (storage != DType::fp32 && storage != DType::fp16) throw std::invalid_argument("float constants are fp32 or fp16");
    if (values.size() < 10) {
        return inlineConstant(std::move(constantName), InlineValue::floats(values, shape, storage));
    }
    std::string bytes;
    if (storage == DType::fp32) {
        bytes.assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    } else {
        std::vector<std::uint16_t> halves(values.size());
        // The conversion gives two bytes per value, so 10 floats become a 20-byte record instead
        // of 40.
        dsp::convertFloatToHalf(values.data(), halves.data(), values.size());
        bytes.assign(reinterpret_cast<const char*>(halves.data()), halves.size() * 2);
    }
    return blobConstant(constantName, storage, shape, bytes, 0);
}

// Follows the same size limit as addConstant, except that a storage type the weight file cannot
// hold stays inline however long the list is.
std::string ProgramWriter::addIntegerConstant(std::string constantName, const std::vector<std::int64_t>& values,
                                              Shape shape, DType storage) {
    auto count = checkedElementCount(shape);
    if (!count || *count != static_cast<std::int64_t>(values.size())) {
        throw std::invalid_argument("constant " + constantName + ": value count differs from the shape");
    }
    if (values.size() < 10 || !blobDataType(storage)) {
        InlineValue value = InlineValue::integers(values, storage);
        // integers() produced a rank-1 shape; this restores the requested one, so a single value
        // with shape [] is written as a scalar and not as a list of one.
        value.type.shape = shape;
        return inlineConstant(std::move(constantName), std::move(value));
    }
    std::string bytes;
    for (auto value : values) {
        switch (storage) {
            case DType::int8:
            // Signed and unsigned types of one width share a case because narrowing keeps the low
            // bits: -1 is stored as the byte FF either way.
            case DType::uint8: bytes += static_cast<char>(value); break;
            case DType::int16:
            case DType::uint16: {
                // Conversion to unsigned wraps modulo 2^16, so -2 becomes FFFE, its two's
                // complement pattern. The bytes are then appended in the host's own order.
                auto v = static_cast<std::uint16_t>(value);
                bytes.append(reinterpret_cast<const char*>(&v), 2);
                break;
            }
            default: {
                auto v = static_cast<std::uint32_t>(value);
                bytes.append(reinterpret_cast<const char*>(&v), 4);
            }
        }
    }
    return blobConstant(constantName, storage, shape, bytes, 0);
}

// For data that is already packed. The bytes are stored as given, so the caller must make their
// length and layout fit the type, the shape and the padding bits.
std::string ProgramWriter::addRawConstant(std::string constantName, DType dtype, Shape shape, std::string bytes,
                                          std::uint64_t paddingBits) {
    return blobConstant(constantName, dtype, shape, bytes, paddingBits);
}

// Formats one statement from left to right: typed results, operation, inputs, then attributes in
// the caller's order. The result types are recorded on the way, so a later addOutput can be
// described, and the result names come back in the order given.
std::vector<std::string> ProgramWriter::addOperation(std::string type, std::vector<NamedOperand> inputs,
                                                     std::vector<ResultType> results,
                                                     std::vector<std::pair<std::string, InlineValue>> attributes) {
    // Sorting by parameter name makes the text independent of the order in which the caller listed
    // the inputs.
    std::sort(inputs.begin(), inputs.end(), [](const NamedOperand& a, const NamedOperand& b) { return a.name < b.name; });
    std::string text;
    std::vector<std::string> names;
    for (std::size_t k = 0; k < results.size(); ++k) {
        if (k) text += ", ";
        text += typeText(results[k].dtype, results[k].shape) + " " + results[k].name;
        types_[results[k].name] = {results[k].dtype, results[k].shape};
        names.push_back(results[k].name);
    }
    if (!results.empty()) text += " = ";
    text += type + "(";
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        if (k) text += ", ";
        // An operand is a tuple of variables, an inline value or a single variable, tested in that
        // order.
        const Operand& operand = inputs[k].operand;
        text += inputs[k].name + " = ";
        if (operand.isTuple) {
            text += "(";
            for (std::size_t t = 0; t < operand.tupleVariables.size(); ++t) {
                text += (t ? ", " : "") + operand.tupleVariables[t];
            }
            text += ")";
        } else if (operand.isValue) {
            text += valueText(operand.value);
        } else {
            text += operand.variable;
        }
    }
    // An operation without results has no variable to be named after, so it takes its type and the
    // count of statements so far. As the fifth statement, an operation "print" would be named
    // "print_4".
    const std::string opName = results.empty() ? type + "_" + std::to_string(statements_.size()) : results[0].name;
    text += ")[name = " + stringValue(opName);
    for (const auto& [key, value] : attributes) text += ", " + key + " = " + valueText(value);
    text += "];";
    statements_.push_back(std::move(text));
    ++histogram_[type];
    return names;
}

// Wraps the single result in a vector for the general overload. Since one result gives one name,
// front() is valid, and it is copied out before the temporary vector goes away.
std::string ProgramWriter::addOperation(std::string type, std::vector<NamedOperand> inputs, ResultType result,
                                        std::vector<std::pair<std::string, InlineValue>> attributes) {
    return addOperation(std::move(type), std::move(inputs), std::vector<ResultType>{std::move(result)},
                        std::move(attributes))
        .front();
}

// Adds the line verbatim. Neither the types nor the histogram learn of it, so an output defined
// this way is described with a default TensorType, and its operation is counted only if
// addHistogramEntry is called.
void ProgramWriter::addStatementText(std::string text) { statements_.push_back(std::move(text)); }
void ProgramWriter::addOutput(std::string outputName) { outputs_.push_back(std::move(outputName)); }
void ProgramWriter::setMetadata(std::string key, std::string value) { metadata_[std::move(key)] = std::move(value); }
// The leading \x01 byte marks a key to be written literally, without the opset prefix or
// respelling that counted operations get. The count replaces an earlier one for the same key
// instead of adding to it.
void ProgramWriter::addHistogramEntry(std::string key, int count) { histogram_["\x01" + key] = count; }

// Assembles the text from the recorded state without changing it, so it can be called repeatedly.
// Statements keep the order in which they were added, and output names are printed without
// checking that anything defines them.
std::string ProgramWriter::programText() const {
    std::string out = dialect_ == Dialect::v1_3 ? "program(1.3)\n" : "program(1.0)\n";
    const std::string stringType = dialect_ == Dialect::v1_3 ? "string" : "tensor<string, []>";
    out += "[buildInfo = dict<" + stringType + ", " + stringType + ">({{\"generator\", \"sonvale\"}})]\n{\n";
    out += "    func main<" + opsetName() + ">(";
    for (std::size_t k = 0; k < parameters_.size(); ++k) {
        if (k) out += ", ";
        const auto& parameter = parameters_[k];
        const std::string type = typeText(parameter.type.dtype, parameter.type.shape);
        out += (parameter.isState ? "state<" + type + ">" : type) + " " + parameter.name;
    }
    out += ") {\n";
    for (const auto& statement : statements_) out += "            " + statement + "\n";
    out += "    } -> (";
    for (std::size_t k = 0; k < outputs_.size(); ++k) out += (k ? ", " : "") + outputs_[k];
    out += ");\n}\n";
    return out;
}

std::string histogramSpelling(std::string_view operation) { return histogramKeyOf(operation); }

// Describes the model from the parameters, outputs and types recorded while the program was built.
// The features follow the order of the add calls, and the whole is wrapped in an array of one
// model.
std::string ProgramWriter::metadataJson() const {
    using nlohmann::json;
    json model = {{"metadataOutputVersion", "3.0"},
                  {"specificationVersion", dialect_ == Dialect::v1_3 ? 9 : 8},
                  {"modelType", {{"name", "MLModelType_mlProgram"}}},
                  {"isUpdatable", "0"},
                  {"method", "predict"}};
    if (writesHistogram_) {
        json histogram = json::object();
        const std::string prefix = dialect_ == Dialect::v1_3 ? "Ios18." : "Ios17.";
        for (const auto& [operation, count] : histogram_) {
            // A marked key loses its marker and is copied as is. The others are respelled and
            // prefixed, while "const" is counted like any operation but left out here.
            if (operation.rfind('\x01', 0) == 0) {
                histogram[operation.substr(1)] = count;
            } else if (operation != "const") {
                histogram[prefix + histogramSpelling(operation)] = count;
            }
        }
        model["mlProgramOperationTypeHistogram"] = histogram;
    }
    // Outputs and states pass false for isInput, so optional and flexibility settings are not
    // applied to them even if one shares a name with an input.
    auto feature = [&](const std::string& featureName, const TensorType& type, bool isInput) {
        json entry = {{"name", featureName},
                      {"type", "MultiArray"},
                      {"dataType", arrayDataTypeName(type.dtype)},
                      {"shape", shapeListText(type.shape)},
                      {"formattedType", "MultiArray (" + arrayDataTypeName(type.dtype) + " " + shapeListText(type.shape) + ")"},
                      {"shortDescription", ""},
                      {"isOptional", "0"},
                      {"hasShapeFlexibility", "0"}};
        if (isInput) {
            if (auto found = optional_.find(featureName); found != optional_.end() && found->second) entry["isOptional"] = "1";
            if (auto found = flexibility_.find(featureName); found != flexibility_.end()) {
                entry["hasShapeFlexibility"] = "1";
                entry["shapeFlexibility"] = found->second;
            }
        }
        return entry;
    };
    json inputs = json::array();
    json states = json::array();
    for (const auto& parameter : parameters_) {
        (parameter.isState ? states : inputs).push_back(feature(parameter.name, parameter.type, !parameter.isState));
    }
    json outputs = json::array();
    for (const auto& output : outputs_) {
        // An output name with no recorded type falls back to a default TensorType instead of
        // failing.
        auto found = types_.find(output);
        outputs.push_back(feature(output, found == types_.end() ? TensorType{} : found->second, false));
    }
    model["inputSchema"] = inputs;
    model["outputSchema"] = outputs;
    // The state schema appears only for programs that have states, whereas the input and output
    // schemas are written even when empty.
    if (!states.empty()) model["stateSchema"] = states;
    json user = json::object();
    for (const auto& [key, value] : metadata_) user[key] = value;
    model["userDefinedMetadata"] = user;
    return json::array({model}).dump(2) + "\n";
}

// Returns a reference, so the empty case needs a string that outlives the call; the static one
// serves every writer without blobs.
const std::string& ProgramWriter::weightBytes() {
    static const std::string none;
    return anyBlob_ ? blobs_.bytes() : none;
}

// Creates the directory if needed and replaces files of the same names. A failed write throws and
// ends the sequence, leaving the files written before it in place.
fs::path ProgramWriter::writeBundle(const fs::path& bundlePath) {
    fs::create_directories(bundlePath);
    auto write = [](const fs::path& path, const std::string& bytes) {
        errno = 0;  // the stream keeps no reason of its own: the system's (a full disk, say) is in errno
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing before the test flushes the buffered bytes, so an error that appears only at
        // that point, such as a full disk, is still caught.
        out.close();
        if (!out) {
            // If the system left no reason in errno, EIO stands in, so the exception never carries
            // a code that means success.
            throw fs::filesystem_error("cannot write file", path,
                                       std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
        }
    };
    write(bundlePath / "model.mil", programText());
    if (anyBlob_) blobs_.write(bundlePath / "weights" / "weight.bin");
    write(bundlePath / "metadata.json", metadataJson());
    write(bundlePath / "coremldata.bin", "sonvale-ml compiled model\n");
    return bundlePath;
}

}  // namespace ml::mil
