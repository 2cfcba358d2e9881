/*
 * Turns the lines of a fixture file into operation calls with expected tensors, runs calls through
 * the shared registry and describes the first mismatch of a result. The reading loop goes by the
 * first word of each line; values pass through parseValue, which builds a tensor, list or
 * dictionary and leaves the token reading to parseTensor. The builder methods fill an
 * OperationCall, which run() only reads. In a file, a "case" line has to precede the lines that
 * fill it, and "end" is what hands the collected tuple inputs to the call.
 */
#include "OpsFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ml::mil::testing {

OperationCall& OperationCall::input(std::string name, Tensor value) {
    inputs.push_back({std::move(name), {std::move(value)}, false});
    return *this;
}

OperationCall& OperationCall::tupleInput(std::string name, std::vector<Tensor> values) {
    // The flag is true only here, so a tuple of one tensor stays distinct from a plain input.
    inputs.push_back({std::move(name), std::move(values), true});
    return *this;
}

OperationCall& OperationCall::attribute(std::string name, Tensor value) {
    attributes.push_back({std::move(name), {std::move(value)}, false});
    return *this;
}

OperationCall& OperationCall::output(DType dtype, Shape shape) {
    outputTypes.push_back({dtype, std::move(shape)});
    return *this;
}

OperationCall& OperationCall::output(TensorType type) {
    outputTypes.push_back(std::move(type));
    return *this;
}

OperationCall& OperationCall::inOpset(std::string name) {
    opset = std::move(name);
    return *this;
}

std::vector<Tensor> OperationCall::run() const {
    const OperationDefinition* definition = OperationRegistry::shared().find(type);
    // This message lacks the "<type>: " prefix, so expectEachRefused does not take an unregistered
    // operation for a refusal.
    if (!definition) throw std::runtime_error("no operation " + type);
    OperationContext context(type, "result", inputs, attributes, outputTypes, opset);
    definition->run(context);
    return context.outputs();
}

namespace {

// Drops the first and last character without looking at them, so "[2,3]" gives {2, 3} and "[]"
// gives an empty shape, a scalar's.
Shape parseDims(const std::string& text) {
    Shape dims;
    std::string inner = text.substr(1, text.size() - 2);
    std::stringstream stream(inner);
    std::string part;
    while (std::getline(stream, part, ',')) dims.push_back(std::stoll(part));
    return dims;
}

// Reads to the end of the stream, so the values have to be the last thing on a line. Strings are
// split at blanks and cannot contain one.
Tensor parseTensor(std::istringstream& line, DType dtype, const Shape& dims) {
    if (dtype == DType::string) {
        std::vector<std::string> values;
        std::string token;
        while (line >> token) values.push_back(token);
        return Tensor::fromStrings(std::move(values), dims);
    }
    if (isFloat(dtype)) {
        std::vector<float> values;
        // Tokens go through strtof because it understands "inf" and "nan", which stream extraction
        // into a float does not.
        std::string token;
        while (line >> token) values.push_back(std::strtof(token.c_str(), nullptr));
        return Tensor::fromFloats(std::move(values), dims, dtype);
    }
    // Extraction stops at the first token that is no integer, so booleans have to be written as
    // numbers.
    std::vector<std::int64_t> values;
    std::int64_t value;
    while (line >> value) values.push_back(value);
    return Tensor::fromInts(values, dims, dtype);
}

// A value of a fixture line: a tensor of `dtypeName`; "list:T" / "fixedlist:T" for a list of
// dims[0] elements of type T and shape dims[1:] (dynamic or fixed length); "dict:K:V" for a
// dictionary of dims[0] entries, its keys then its values. Gives the type a result of this
// value is declared with.
Tensor parseValue(std::istringstream& line, const std::string& dtypeName, const Shape& dims, TensorType& declared) {
    const auto colon = dtypeName.find(':');
    if (colon == std::string::npos) {
        const auto dtype = dtypeFromName(dtypeName);
        if (!dtype) throw std::runtime_error("unknown dtype " + dtypeName);
        Tensor value = parseTensor(line, *dtype, dims);
        declared = value.type();
        return value;
    }
    const std::string form = dtypeName.substr(0, colon);
    if (form == "dict") {
        const auto second = dtypeName.find(':', colon + 1);
        // For "dict:int32:fp32" the colons are at 4 and 10, so the key type is the 5 characters
        // from 5 and the value type starts at 11.
        const auto keyType = dtypeFromName(dtypeName.substr(colon + 1, second - colon - 1));
        const auto valueType = dtypeFromName(dtypeName.substr(second + 1));
        if (!keyType || !valueType || dims.size() != 1) throw std::runtime_error("malformed dictionary " + dtypeName);
        std::istringstream keysLine, valuesLine;
        std::vector<std::string> tokens;
        std::string token;
        while (line >> token) tokens.push_back(token);
        const auto n = static_cast<std::size_t>(dims[0]);
        std::string keys, values;
        // With dims [2] and the tokens 1 2 0.5 0.25, the first two become keys and the rest
        // values. Each half gets its own stream because parseTensor would otherwise read the
        // values as keys.
        for (std::size_t i = 0; i < tokens.size(); ++i) (i < n ? keys : values) += tokens[i] + " ";
        keysLine.str(keys);
        valuesLine.str(values);
        Tensor value = Tensor::dictionary(parseTensor(keysLine, *keyType, dims), parseTensor(valuesLine, *valueType, dims));
        declared = value.type();
        return value;
    }
    const auto elementType = dtypeFromName(dtypeName.substr(colon + 1));
    if ((form != "list" && form != "fixedlist") || !elementType || dims.empty()) throw std::runtime_error("malformed list " + dtypeName);
    // The whole list is read as one tensor and then cut along its first axis: dims [3,2] give
    // three elements of shape [2], each = 6 / 3 = 2 values.
    Tensor stacked = parseTensor(line, *elementType, dims);
    ListValue list;
    list.elementType = *elementType;
    list.elementShape.assign(dims.begin() + 1, dims.end());
    list.dynamicLength = form == "list";
    // An empty list has dims[0] == 0, which must not become a divisor.
    const std::int64_t each = dims[0] == 0 ? 0 : stacked.count() / dims[0];
    for (std::int64_t k = 0; k < dims[0]; ++k) {
        Tensor element(*elementType, list.elementShape);
        if (element.kind() == StorageKind::string) {
            // String elements are objects and need assignment; the raw byte copy below suits only
            // the numeric kinds.
            for (std::int64_t i = 0; i < each; ++i) element.strings()[static_cast<std::size_t>(i)] = stacked.string(k * each + i);
        } else {
            const std::size_t bytes = static_cast<std::size_t>(each) * storageSize(element.kind());
            std::memcpy(const_cast<void*>(element.rawData()), static_cast<const char*>(stacked.rawData()) + k * bytes, bytes);
        }
        list.elements.push_back(std::move(element));
    }
    Tensor value = Tensor::list(std::move(list));
    declared = TensorType{*elementType, Shape(dims.begin() + 1, dims.end()), ValueForm::list};
    // The declared length is unknown for a dynamic list even though the value read has dims[0]
    // elements.
    declared.listLength = form == "list" ? unknownDimension : dims[0];
    return value;
}

}  // namespace

std::vector<ReferenceCase> readReferenceCases(const std::string& fileName) {
    return readReferenceCaseFile(std::filesystem::path(MIL_OPS_FIXTURES) / fileName);
}

std::vector<ReferenceCase> readReferenceCaseFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    std::vector<ReferenceCase> cases;
    std::vector<std::pair<std::string, std::vector<Tensor>>> tuples;
    // Kept across lines so that a later "unwritten" line can reach the list. It edits this copy
    // after the value has moved into the case, so both have to share one list value.
    Tensor lastList;
    std::string text;
    while (std::getline(file, text)) {
        std::istringstream line(text);
        std::string kind;
        line >> kind;
        if (kind == "case") {
            cases.emplace_back();
            line >> cases.back().label >> cases.back().call.type;
            // Parts left by a case without an "end" line must not leak into the next one.
            tuples.clear();
        } else if (kind == "in" || kind == "attr") {
            std::string name, dtypeName, dims;
            line >> name >> dtypeName >> dims;
            TensorType declared;
            Tensor value = parseValue(line, dtypeName, parseDims(dims), declared);
            if (value.isList()) lastList = value;
            const auto hash = name.find('#');
            if (hash != std::string::npos) {
                const std::string base = name.substr(0, hash);
                // "values#0" and "values#1" both belong to the tuple "values". The text after '#'
                // is not read, so parts keep their file order, and only the latest tuple is
                // compared, so the parts of one tuple have to be adjacent.
                if (tuples.empty() || tuples.back().first != base) tuples.emplace_back(base, std::vector<Tensor>{});
                tuples.back().second.push_back(std::move(value));
            } else if (kind == "in") {
                cases.back().call.input(name, std::move(value));
            } else {
                cases.back().call.attribute(name, std::move(value));
            }
        } else if (kind == "out") {
            std::string dtypeName, dims;
            line >> dtypeName >> dims;
            TensorType declared;
            Tensor value = parseValue(line, dtypeName, parseDims(dims), declared);
            if (value.isList()) lastList = value;
            // The call is told to produce exactly the type of the reference value.
            cases.back().call.output(declared);
            cases.back().expected.push_back(std::move(value));
        } else if (kind == "unwritten") {
            // Elements of the list value just read that hold nothing.
            if (!lastList) throw std::runtime_error("\"unwritten\" follows no list");
            std::size_t index;
            while (line >> index) lastList.listValue().elements.at(index) = Tensor();
        } else if (kind == "opset") {
            line >> cases.back().call.opset;
        } else if (kind == "tol") {
            line >> cases.back().absoluteTolerance >> cases.back().relativeTolerance;
        } else if (kind == "end") {
            // Tuple inputs land after all plain inputs, wherever they stood in the file.
            for (auto& [name, values] : tuples) cases.back().call.tupleInput(name, std::move(values));
            tuples.clear();
        }
    }
    return cases;
}

void expectEachRefused(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call.type + " refusing with \"" + c.fragment + "\"");
        try {
            c.call.run();
            // Non-fatal, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.fragment), std::string::npos) << error.what();
            // rfind from position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(std::string(error.what()).rfind(c.call.type + ": ", 0), 0u) << error.what();
        }
    }
}

std::string compareTensors(const Tensor& actual, const Tensor& expected, double absoluteTolerance,
                           double relativeTolerance) {
    if (!actual) return "no result";
    if (actual.form() != expected.form()) return "value is " + actual.type().text() + ", expected " + expected.type().text();
    if (expected.isDictionary()) {
        // Keys get zero tolerance, and entries are compared by position, so the order of a
        // dictionary counts.
        std::string keys = compareTensors(actual.dictionaryKeys(), expected.dictionaryKeys(), 0, 0);
        if (!keys.empty()) return "keys: " + keys;
        std::string values = compareTensors(actual.dictionaryValues(), expected.dictionaryValues(), absoluteTolerance, relativeTolerance);
        return values.empty() ? values : "values: " + values;
    }
    if (expected.isList()) {
        const ListValue& a = actual.listValue();
        const ListValue& e = expected.listValue();
        if (a.type() != e.type()) return "list " + a.type().text() + ", expected " + e.type().text();
        if (a.dynamicLength != e.dynamicLength) return a.dynamicLength ? "list of dynamic length, expected fixed" : "list of fixed length, expected dynamic";
        for (std::size_t k = 0; k < e.elements.size(); ++k) {
            // Two unwritten elements match. They have to be skipped, as the recursive call would
            // report "no result" for an empty one.
            if (!e.elements[k] || !a.elements[k]) {
                if (bool(e.elements[k]) != bool(a.elements[k])) return "element " + std::to_string(k) + (a.elements[k] ? " is written" : " is not written");
                continue;
            }
            std::string difference = compareTensors(a.elements[k], e.elements[k], absoluteTolerance, relativeTolerance);
            if (!difference.empty()) return "element " + std::to_string(k) + ": " + difference;
        }
        return {};
    }
    if (actual.kind() == StorageKind::string || expected.kind() == StorageKind::string) {
        // The kind comes first so that strings() is not asked of a numeric tensor.
        if (actual.kind() != expected.kind() || actual.shape() != expected.shape() || actual.strings() != expected.strings()) {
            return "strings differ";
        }
        return {};
    }
    // Compares storage kinds, so dtypes held in the same storage pass as equal.
    if (actual.kind() != expected.kind())
        return std::string("element type ") + name(actual.dtype()) + ", expected " + name(expected.dtype());
    if (actual.shape() != expected.shape())
        return "shape " + MultiArray::shapeText(actual.shape()) + ", expected " + MultiArray::shapeText(expected.shape());
    const bool exact = actual.kind() != StorageKind::float32;
    for (std::int64_t i = 0; i < actual.count(); ++i) {
        const double a = actual.number(i), e = expected.number(i);
        // For an expected 100 with both tolerances at 1e-5, the allowed gap is 0.00001 + 0.001 =
        // 0.00101. A NaN on either side makes the comparison false and is reported.
        const bool equal = exact ? a == e : std::fabs(a - e) <= absoluteTolerance + relativeTolerance * std::fabs(e);
        if (!equal) {
            std::ostringstream message;
            // Nine significant digits tell any two different float32 values apart.
            message.precision(9);
            message << "element " << i << " is " << a << ", expected " << e;
            return message.str();
        }
    }
    return {};
}

}  // namespace ml::mil::testing
