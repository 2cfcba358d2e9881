#pragma once
// A parsed ML Program: functions of typed statements, as the program text ("model.mil")
// spells them. Values stay unresolved where the text points into a weight file (BLOBFILE);
// the loader reads those.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/MIL/Tensor.hpp"

namespace ml::mil {

/// Where an element of the text starts (1-based).
struct SourceLocation {
    int line = 0;
    int column = 0;
};

struct BlobReference {
    std::string path;          // as written, "@model_path/weights/weight.bin"
    std::uint64_t offset = 0;  // offset of the blob's metadata record in the file
};

/// A literal value: an inline tensor or list (classify's classes), a reference into a weight
/// file, or a value of a kind the interpreter does not compute with (dictionaries, tuples),
/// kept only as "present".
struct Value {
    TensorType type;
    Tensor tensor;                       // inline values
    std::optional<BlobReference> blob;   // BLOBFILE values
    bool isOpaque = false;               // dict<...>, tuple<...> literals
    SourceLocation location;
};

/// An operation argument: a variable, an inline value, or a tuple of bindings.
struct Binding {
    enum class Kind { variable, value, tuple };
    Kind kind = Kind::variable;
    std::string variable;
    Value value;
    std::vector<Binding> elements;
    SourceLocation location;
};

struct NamedBinding {
    std::string name;
    Binding binding;
};

struct NamedValue {
    std::string name;
    Value value;
};

struct Result {
    std::string name;
    TensorType type;
};

struct Parameter {
    std::string name;
    TensorType type;
    bool isState = false;  // state<tensor<...>>
    SourceLocation location;
};

struct Block;

struct Statement {
    std::vector<Result> results;
    std::string operation;
    std::vector<NamedBinding> inputs;
    std::vector<NamedValue> attributes;
    /// Nested blocks of control flow (cond: the true then the false branch; while_loop: the
    /// condition then the body), in the order written.
    std::vector<Block> blocks;
    SourceLocation location;

    const NamedValue* attribute(std::string_view name) const;
};

/// A nested block: its own inputs (bound by the operation that runs it), statements that may
/// also read the variables of the enclosing scopes, and the variables it returns. Names defined
/// inside a block are not visible after it.
struct Block {
    std::string name;  // optional label written before the inputs
    std::vector<Parameter> inputs;
    std::vector<Statement> statements;
    std::vector<std::string> outputs;
    SourceLocation location;
};

struct Function {
    std::string name;
    std::string opset;  // "ios17", "CoreML7", ...
    std::vector<Parameter> parameters;
    std::vector<Statement> statements;
    std::vector<std::string> outputs;
    SourceLocation location;
};

struct Program {
    std::string version;  // "1.0", "1.3"
    std::vector<Function> functions;

    const Function* function(std::string_view name) const;
};

/// Deepest nesting of types, literals and tuples the parser accepts.
constexpr int maximumNesting = 64;

/// Parses a program's text. Throws ModelError (invalidBundle) whose message names the line and
/// column: "model.mil:12:40: expected ')'". `fileName` prefixes the location.
Program parseProgram(std::string_view text, const std::string& fileName = "model.mil");

}  // namespace ml::mil
