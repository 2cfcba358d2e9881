#include "OpsFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ml::mil::testing {

OperationCall& OperationCall::input(std::string name, Tensor value) {
    inputs.push_back({std::move(name), {std::move(value)}, false});
    return *this;
}

OperationCall& OperationCall::tupleInput(std::string name, std::vector<Tensor> values) {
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

OperationCall& OperationCall::inOpset(std::string name) {
    opset = std::move(name);
    return *this;
}

std::vector<Tensor> OperationCall::run() const {
    const OperationDefinition* definition = OperationRegistry::shared().find(type);
    if (!definition) throw std::runtime_error("no operation " + type);
    OperationContext context(type, "result", inputs, attributes, outputTypes, opset);
    definition->run(context);
    return context.outputs();
}

namespace {

Shape parseDims(const std::string& text) {
    Shape dims;
    std::string inner = text.substr(1, text.size() - 2);
    std::stringstream stream(inner);
    std::string part;
    while (std::getline(stream, part, ',')) dims.push_back(std::stoll(part));
    return dims;
}

Tensor parseTensor(std::istringstream& line, DType dtype, const Shape& dims) {
    if (dtype == DType::string) {
        std::vector<std::string> values;
        std::string token;
        while (line >> token) values.push_back(token);
        return Tensor::fromStrings(std::move(values), dims);
    }
    if (isFloat(dtype)) {
        std::vector<float> values;
        std::string token;
        while (line >> token) values.push_back(std::strtof(token.c_str(), nullptr));
        return Tensor::fromFloats(std::move(values), dims, dtype);
    }
    std::vector<std::int64_t> values;
    std::int64_t value;
    while (line >> value) values.push_back(value);
    return Tensor::fromInts(values, dims, dtype);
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
    std::string text;
    while (std::getline(file, text)) {
        std::istringstream line(text);
        std::string kind;
        line >> kind;
        if (kind == "case") {
            cases.emplace_back();
            line >> cases.back().label >> cases.back().call.type;
            tuples.clear();
        } else if (kind == "in" || kind == "attr") {
            std::string name, dtypeName, dims;
            line >> name >> dtypeName >> dims;
            const auto dtype = dtypeFromName(dtypeName);
            if (!dtype) throw std::runtime_error("unknown dtype " + dtypeName);
            Tensor value = parseTensor(line, *dtype, parseDims(dims));
            const auto hash = name.find('#');
            if (hash != std::string::npos) {
                const std::string base = name.substr(0, hash);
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
            const DType dtype = *dtypeFromName(dtypeName);
            Tensor value = parseTensor(line, dtype, parseDims(dims));
            cases.back().call.output(dtype, value.shape());
            cases.back().expected.push_back(std::move(value));
        } else if (kind == "opset") {
            line >> cases.back().call.opset;
        } else if (kind == "tol") {
            line >> cases.back().absoluteTolerance >> cases.back().relativeTolerance;
        } else if (kind == "end") {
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
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.fragment), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).rfind(c.call.type + ": ", 0), 0u) << error.what();
        }
    }
}

std::string compareTensors(const Tensor& actual, const Tensor& expected, double absoluteTolerance,
                           double relativeTolerance) {
    if (!actual) return "no result";
    if (actual.kind() != expected.kind())
        return std::string("element type ") + name(actual.dtype()) + ", expected " + name(expected.dtype());
    if (actual.shape() != expected.shape())
        return "shape " + MultiArray::shapeText(actual.shape()) + ", expected " + MultiArray::shapeText(expected.shape());
    const bool exact = actual.kind() != StorageKind::float32;
    for (std::int64_t i = 0; i < actual.count(); ++i) {
        const double a = actual.number(i), e = expected.number(i);
        const bool equal = exact ? a == e : std::fabs(a - e) <= absoluteTolerance + relativeTolerance * std::fabs(e);
        if (!equal) {
            std::ostringstream message;
            message.precision(9);
            message << "element " << i << " is " << a << ", expected " << e;
            return message.str();
        }
    }
    return {};
}

}  // namespace ml::mil::testing
