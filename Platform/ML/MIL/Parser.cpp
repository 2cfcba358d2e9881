// Parser of the ML Program text: a hand-written recursive-descent parser over a small lexer.
// Every recursion (types, literals, tuples) is bounded by maximumNesting, so no input can
// exhaust the stack; every error names line and column.

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Platform/ML/MIL/Program.hpp"
#include "Platform/ML/ModelError.hpp"

namespace ml::mil {

// Returns the first entry of that name, or null if there is none. The pointer leads into this
// statement's own list and is good only while that list is unchanged.
const NamedValue* Statement::attribute(std::string_view name) const {
    for (const auto& entry : attributes) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// Searches in the order of the text, so the first of two functions with one name is found. Null
// means no such function.
const Function* Program::function(std::string_view name) const {
    for (const auto& function : functions) {
        if (function.name == name) return &function;
    }
    return nullptr;
}

namespace {

// A number of a program as written, with a point, whatever locale the host process chose: a
// desktop program takes the user's (Qt sets it at start), and under one with a decimal comma
// strtod reads "0.5" as 0 and stops at the point.
double readNumber(const char* text, char** stop) {
    // Created once, on the first call, and kept for the life of the process; the language makes
    // this initialisation safe across threads. Only the numeric category is set, which is the one
    // strtod_l consults for the point.
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return strtod_l(text, stop, cLocale);
}


// Each punctuation token is a single character; the arrow has a kind of its own because it takes
// two.
enum class TokenKind { end, identifier, number, string, punctuation, arrow };

// A fresh token has kind end, and advance() relies on this: at the end of the text it leaves the
// new token as it is.
struct Token {
    TokenKind kind = TokenKind::end;
    std::string text;  // identifier, number text, unescaped string, or the punctuation char
    SourceLocation location;
};

// A literal before it is shaped: a number (kept as text for exact integers), a string, a
// Boolean or a bracketed list.
struct Literal {
    // The kind decides which member counts: text for numbers and strings, flag for Booleans, items
    // for lists. No element type is applied until shapeLiteral, because the literal alone does not
    // tell whether 1 is an integer, a float or a Boolean.
    enum class Kind { number, string, boolean, list };
    Kind kind = Kind::number;
    std::string text;
    bool flag = false;
    std::vector<Literal> items;
    SourceLocation location;
};

// Holds one token of lookahead: token_ is the next token not yet consumed, and position_ already
// stands behind it. Each grammar method expects its first token in token_ and returns with the
// first token after its construct there. The first error throws ModelError and ends the parse;
// there is no recovery. The parser refers to the caller's text and file name, so both must outlive
// it.
class Parser {
public:
    // Loads the first token, so the grammar methods can look at token_ from the start. The other
    // members have their default values by then, since those are set before the constructor's body
    // runs.
    Parser(std::string_view text, const std::string& fileName) : text_(text), fileName_(fileName) { advance(); }

    // Reads program(version) [attributes] { functions } and requires the text to end there. The
    // attributes are optional.
    Program program() {
        Program program;
        expectIdentifier("program");
        expect("(");
        if (token_.kind != TokenKind::number) fail("expected the program version");
        // The version stays text, so its exact spelling survives.
        program.version = token_.text;
        advance();
        expect(")");
        if (isPunctuation("[")) skipAttributes();
        expect("{");
        while (!isPunctuation("}")) {
            // Reports the real cause; without this test function() would complain that it expected
            // "func".
            if (token_.kind == TokenKind::end) fail("the program ends before its closing '}'");
            program.functions.push_back(function());
        }
        expect("}");
        // A second program or stray text is an error and is not silently dropped.
        if (token_.kind != TokenKind::end) fail("unexpected text after the program");
        return program;
    }

private:
    // ---- lexer ------------------------------------------------------------------------

    char peekChar(std::size_t ahead = 0) const {
        // Past the end it yields a NUL, so looking one character ahead needs no bounds check.
        // Loops that consume text still compare position_ with the size, since the text itself may
        // hold a NUL.
        return position_ + ahead < text_.size() ? text_[position_ + ahead] : '\0';
    }

    // The only place that moves position_, which keeps line and column in step with it. Both count
    // from 1, and a column is one byte, so a tab or one byte of a longer UTF-8 character counts as
    // one. The caller must make sure that a character is left.
    void bump() {
        if (text_[position_] == '\n') {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
        ++position_;
    }

    // The cast is required: std::isalpha has undefined behaviour for negative values, which a
    // plain char may hold for bytes above 127. The same goes for the other character tests in this
    // parser.
    static bool identifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
    // Digits and '@' may appear inside a name but cannot begin one.
    static bool identifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@'; }

    // Only line comments exist. A single '/' ends the loop and is then refused by advance() as an
    // unexpected character.
    void skipSpaceAndComments() {
        while (position_ < text_.size()) {
            char c = peekChar();
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                bump();
            } else if (c == '/' && peekChar(1) == '/') {
                while (position_ < text_.size() && peekChar() != '\n') bump();
            } else {
                break;
            }
        }
    }

    // Replaces token_ with the next token. The location is set before any text is consumed, so an
    // error raised while lexing points at the start of the faulty token.
    void advance() {
        skipSpaceAndComments();
        token_ = Token{};
        token_.location = {line_, column_};
        if (position_ >= text_.size()) return;
        const char c = peekChar();
        // A minus sign that starts no number is valid only here, as the first half of the arrow.
        if (c == '-' && peekChar(1) == '>') {
            bump();
            bump();
            token_.kind = TokenKind::arrow;
            token_.text = "->";
            return;
        }
        // A sign belongs to the number when a digit, a point, or the first letter of inf or nan
        // follows. Without a sign, inf and nan are lexed as identifiers, and literal() turns them
        // into numbers.
        const bool signedNumber = (c == '-' || c == '+') &&
                                  (std::isdigit(static_cast<unsigned char>(peekChar(1))) || peekChar(1) == '.' ||
                                   peekChar(1) == 'i' || peekChar(1) == 'n' || peekChar(1) == 'I' || peekChar(1) == 'N');
        if (std::isdigit(static_cast<unsigned char>(c)) || signedNumber ||
            (c == '.' && std::isdigit(static_cast<unsigned char>(peekChar(1))))) {
            lexNumber();
            return;
        }
        if (identifierStart(c)) {
            // token_.text is a copy, so a token does not depend on the text it was cut from.
            std::size_t start = position_;
            while (position_ < text_.size() && identifierChar(peekChar())) bump();
            token_.kind = TokenKind::identifier;
            token_.text = std::string(text_.substr(start, position_ - start));
            return;
        }
        if (c == '"') {
            lexString();
            return;
        }
        if (std::strchr("()[]{}<>,=;?", c)) {
            bump();
            token_.kind = TokenKind::punctuation;
            token_.text = std::string(1, c);
            return;
        }
        fail(std::string("unexpected character '") + c + "'");
    }

    void lexNumber() {
        // It reads every spelling the text uses: decimals, exponents, C99 hex floats,
        // inf and nan. It needs a terminated string, so copy a bounded run of candidate chars.
        std::size_t end = position_;
        while (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '.' ||
                                      text_[end] == '-' || text_[end] == '+')) {
            ++end;
        }
        // The run may be longer than the number, and strtod decides where the number ends. From
        // "3->" the run is "3-", of which only "3" is consumed, so the arrow is still there for
        // the next token.
        std::string candidate(text_.substr(position_, end - position_));
        errno = 0;
        char* stop = nullptr;
        readNumber(candidate.c_str(), &stop);
        std::size_t length = static_cast<std::size_t>(stop - candidate.c_str());
        if (length == 0) fail("malformed number \"" + candidate + "\"");
        token_.kind = TokenKind::number;
        // The spelling is kept and the value dropped, because a double cannot hold every 64-bit
        // integer: 9007199254740993 would come back as 9007199254740992. parseInteger later reads
        // the digits exactly.
        token_.text = candidate.substr(0, length);
        // Goes through bump() so that the column stays right.
        for (std::size_t k = 0; k < length; ++k) bump();
    }

    // Builds the unescaped text. Errors carry the location of the opening quote, because
    // token_.location was set before this call.
    void lexString() {
        bump();  // opening quote
        std::string out;
        while (true) {
            // A raw line break ends the string with an error, so a forgotten quote is reported at
            // its own string and does not swallow the rest of the program.
            if (position_ >= text_.size() || peekChar() == '\n') fail("unterminated string");
            char c = peekChar();
            if (c == '"') {
                bump();
                break;
            }
            if (c == '\\') {
                bump();
                if (position_ >= text_.size()) fail("unterminated string");
                char e = peekChar();
                switch (e) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case 'r': out += '\r'; break;
                    case '0': out += '\0'; break;
                    case '\\': out += '\\'; break;
                    case '"': out += '"'; break;
                    case '\'': out += '\''; break;
                    // Takes one or two hex digits: "\x4G" gives the byte 4 followed by 'G'. The
                    // digits are already consumed, so continue goes back to the outer loop and
                    // skips the bump() that the other escapes share.
                    case 'x': {
                        bump();
                        std::string hex;
                        while (hex.size() < 2 && std::isxdigit(static_cast<unsigned char>(peekChar()))) {
                            hex += peekChar();
                            bump();
                        }
                        if (hex.empty()) fail("malformed \\x escape in a string");
                        out += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
                        continue;
                    }
                    // fail() does not return, so an unknown escape cannot slip through as a plain
                    // character.
                    default: fail(std::string("unknown escape '\\") + e + "' in a string");
                }
                bump();
                continue;
            }
            out += c;
            bump();
        }
        token_.kind = TokenKind::string;
        token_.text = std::move(out);
    }

    // ---- helpers ----------------------------------------------------------------------

    [[noreturn]] void fail(const std::string& message) const { failAt(token_.location, message); }

    // For errors found after the faulty token was consumed: the caller saves the location first
    // and passes it here, while fail() uses the current token. Every syntax error has the same
    // code, invalidBundle.
    [[noreturn]] void failAt(SourceLocation location, const std::string& message) const {
        throw ModelError(ModelError::Code::invalidBundle, fileName_ + ":" + std::to_string(location.line) + ":" +
                                                              std::to_string(location.column) + ": " + message);
    }

    // A string's content is left out of messages, and the end has no text to quote, so both are
    // described in words.
    std::string describe() const {
        switch (token_.kind) {
            case TokenKind::end: return "the end of the text";
            case TokenKind::string: return "a string";
            default: return "'" + token_.text + "'";
        }
    }

    // The kind is compared as well as the text, so a string literal "(" is not taken for a
    // parenthesis.
    bool isPunctuation(const char* text) const { return token_.kind == TokenKind::punctuation && token_.text == text; }

    void expect(const char* text) {
        if (!isPunctuation(text)) fail(std::string("expected '") + text + "', found " + describe());
        advance();
    }

    void expectIdentifier(const char* text) {
        if (token_.kind != TokenKind::identifier || token_.text != text) {
            fail(std::string("expected \"") + text + "\", found " + describe());
        }
        advance();
    }

    // Accepts any word, including type names and keywords, because the lexer does not set them
    // apart. The text is copied before advance() replaces token_.
    std::string identifier(const char* what) {
        if (token_.kind != TokenKind::identifier) fail(std::string("expected ") + what + ", found " + describe());
        std::string text = token_.text;
        advance();
        return text;
    }

    // Counts one level of recursion for as long as it lives, so every way out of a method,
    // exceptions included, restores the counter. It refers to the counter, which must therefore
    // outlive it.
    struct DepthGuard {
        int& depth;
        DepthGuard(Parser& parser, int& counter) : depth(counter) {
            if (++depth > maximumNesting) {
                // A destructor does not run for an object whose constructor throws, so the
                // increment has to be undone by hand.
                --depth;
                parser.fail("nested deeper than " + std::to_string(maximumNesting) + " levels");
            }
        }
        ~DepthGuard() { --depth; }
    };

    // ---- functions and statements -----------------------------------------------------

    Function function() {
        // Reads func name<opset>(inputs) [attributes] { statements } -> (results); where only the
        // attributes are optional. Unlike after a block, the closing ';' is required.
        Function function;
        function.location = token_.location;
        expectIdentifier("func");
        function.name = identifier("a function name");
        expect("<");
        function.opset = identifier("an opset name");
        expect(">");
        function.parameters = parameters(true);
        if (isPunctuation("[")) skipAttributes();
        function.statements = body("function \"" + function.name + "\"");
        function.outputs = resultNames("the function's results");
        expect(";");
        return function;
    }

    // "(T a, T b)": the inputs of a function (states allowed) or of a nested block.
    std::vector<Parameter> parameters(bool statesAllowed) {
        std::vector<Parameter> out;
        expect("(");
        if (!isPunctuation(")")) {
            while (true) {
                Parameter parameter;
                parameter.location = token_.location;
                auto parsed = type();
                parameter.type = parsed.tensor;
                parameter.isState = parsed.isState;
                // A loop may carry lists from pass to pass; a model input is always a tensor.
                const ValueForm form = parsed.tensor.form;
                // Dictionaries and opaque types are refused in both places. States pass only for a
                // function and lists only for a block, so statesAllowed also tells which of the
                // two is being read.
                if (parsed.isOpaque || (parsed.isState && !statesAllowed) || form == ValueForm::dictionary ||
                    (statesAllowed && form != ValueForm::tensor)) {
                    failAt(parameter.location, statesAllowed ? "a function input must be a tensor or a state"
                                                             : "a block input must be a tensor or a list");
                }
                parameter.name = identifier("an input name");
                out.push_back(std::move(parameter));
                // Another input must follow a comma, so a trailing comma fails in type(). The
                // other comma lists below work the same way.
                if (isPunctuation(",")) {
                    advance();
                    continue;
                }
                break;
            }
        }
        expect(")");
        return out;
    }

    // "{ statements }" of a function or a block.
    std::vector<Statement> body(const std::string& what) {
        std::vector<Statement> statements;
        expect("{");
        while (!isPunctuation("}")) {
            // Names the construct that was left open, where statement() could only say which token
            // it missed.
            if (token_.kind == TokenKind::end) fail(what + " ends before its closing '}'");
            statements.push_back(statement());
        }
        expect("}");
        return statements;
    }

    // "-> (a, b)" after a function's or a block's body.
    std::vector<std::string> resultNames(const char* what) {
        std::vector<std::string> names;
        // The arrow is required even without results, in which case "-> ()" is written.
        if (token_.kind != TokenKind::arrow) fail(std::string("expected '->' and ") + what + ", found " + describe());
        advance();
        expect("(");
        if (!isPunctuation(")")) {
            while (true) {
                names.push_back(identifier("a result name"));
                if (isPunctuation(",")) {
                    advance();
                    continue;
                }
                break;
            }
        }
        expect(")");
        return names;
    }

    // The nested blocks of a control-flow operation: "{ [label](T a, ...) { ... } -> (r, ...); ... }",
    // each block's closing ';' optional. Blocks nest within blocks, so their depth is bounded.
    std::vector<Block> blocks() {
        // The recursion runs from blocks() through body() and statement() back to blocks(), and
        // none of these passes a depth along. The counter is therefore a member, unlike the local
        // ones used for types and values.
        DepthGuard guard(*this, blockDepth_);
        std::vector<Block> out;
        expect("{");
        while (!isPunctuation("}")) {
            if (token_.kind == TokenKind::end) fail("the blocks of an operation end before their closing '}'");
            Block block;
            block.location = token_.location;
            // The label is optional, and the parenthesis of the inputs shows that it is absent.
            if (token_.kind == TokenKind::identifier) block.name = identifier("a block name");
            block.inputs = parameters(false);
            block.statements = body(block.name.empty() ? std::string("a block") : "block \"" + block.name + "\"");
            block.outputs = resultNames("the block's results");
            if (isPunctuation(";")) advance();
            out.push_back(std::move(block));
        }
        expect("}");
        return out;
    }

    Result result() {
        Result result;
        SourceLocation location = token_.location;
        auto parsed = type();
        // Dictionaries whose key and value are plain tensors or scalars are not opaque, so they
        // pass here although parameters() refuses them.
        if (parsed.isOpaque || parsed.isState) failAt(location, "a result must be a tensor, a list or a dictionary");
        result.type = parsed.tensor;
        result.name = identifier("a result name");
        return result;
    }

    Statement statement() {
        Statement statement;
        statement.location = token_.location;
        // Results: "T a, T b = op(...)" or "(T a, T b) = op(...)"; none for "op(...)".
        const bool noResults = token_.kind == TokenKind::identifier && peekCharAfterSpace() == '(' &&
                               !dtypeFromName(token_.text) && token_.text != "tensor";
        // A word directly followed by '(' is taken for the operation itself unless it names a
        // type: "print(x=a);" has no results, while "tensor<fp32, [2]> y = relu(x=a);" starts with
        // one. An opening parenthesis as the first token starts a group of results, never an
        // operation.
        if (!noResults) {
            const bool parenthesised = isPunctuation("(");
            if (parenthesised) advance();
            while (true) {
                statement.results.push_back(result());
                if (isPunctuation(",")) {
                    advance();
                    continue;
                }
                break;
            }
            if (parenthesised) expect(")");
            expect("=");
        }
        statement.operation = identifier("an operation name");
        expect("(");
        if (!isPunctuation(")")) {
            while (true) {
                NamedBinding input;
                input.name = identifier("an input name");
                expect("=");
                // Every input starts a count of its own, shared by all the bindings, types, values
                // and literals nested inside it. The limit therefore applies to nesting, not to
                // the number of inputs.
                int depth = 0;
                input.binding = binding(depth);
                statement.inputs.push_back(std::move(input));
                if (isPunctuation(",")) {
                    advance();
                    continue;
                }
                break;
            }
        }
        expect(")");
        // Control flow carries its blocks after the inputs; the name attribute may come before
        // or after them.
        if (isPunctuation("{")) statement.blocks = blocks();
        if (isPunctuation("[")) statement.attributes = attributes();
        // Tried only if no blocks were found before the attributes, so blocks on both sides of
        // them end in the error for the missing ';'.
        if (isPunctuation("{") && statement.blocks.empty()) statement.blocks = blocks();
        expect(";");
        return statement;
    }

    // Tells three forms apart by the first token and the character after it: a parenthesis opens a
    // tuple of further bindings, a type starts a literal value, and any other name refers to a
    // variable.
    Binding binding(int& depth) {
        DepthGuard guard(*this, depth);
        Binding binding;
        binding.location = token_.location;
        if (isPunctuation("(")) {
            advance();
            binding.kind = Binding::Kind::tuple;
            if (!isPunctuation(")")) {
                while (true) {
                    // this-> is needed because the local variable hides the method of the same
                    // name.
                    binding.elements.push_back(this->binding(depth));
                    if (isPunctuation(",")) {
                        advance();
                        continue;
                    }
                    break;
                }
            }
            expect(")");
            return binding;
        }
        if (token_.kind != TokenKind::identifier) fail("expected a variable or a value, found " + describe());
        // A value starts with a type: "tensor<", "fp16(", "state<", ...; a variable does not.
        const char next = peekCharAfterSpace();
        // Any word before '(' is treated as a type, so a misspelt one is reported by type() as
        // unknown. Before '<' the word must be one of the known keywords.
        if (next == '(' || (next == '<' && isTypeKeyword(token_.text))) {
            binding.kind = Binding::Kind::value;
            binding.value = value(depth);
            return binding;
        }
        binding.kind = Binding::Kind::variable;
        binding.variable = token_.text;
        advance();
        return binding;
    }

    // Looks at the character behind the current token without lexing it. This works because
    // position_ already stands after token_, and it leaves the parser's state untouched.
    char peekCharAfterSpace() const {
        std::size_t k = position_;
        while (k < text_.size() && std::isspace(static_cast<unsigned char>(text_[k]))) ++k;
        return k < text_.size() ? text_[k] : '\0';
    }

    // Scalar types such as fp16 are missing on purpose: they take no '<', and the parenthesis
    // after them identifies them.
    static bool isTypeKeyword(const std::string& word) {
        return word == "tensor" || word == "state" || word == "list" || word == "tuple" || word == "dict";
    }

    // An attribute is always a literal value, never a variable. Repeated names are all kept, and
    // Statement::attribute() returns the first.
    std::vector<NamedValue> attributes() {
        std::vector<NamedValue> out;
        expect("[");
        if (!isPunctuation("]")) {
            while (true) {
                NamedValue attribute;
                attribute.name = identifier("an attribute name");
                expect("=");
                int depth = 0;
                attribute.value = value(depth);
                out.push_back(std::move(attribute));
                if (isPunctuation(",")) {
                    advance();
                    continue;
                }
                break;
            }
        }
        expect("]");
        return out;
    }

    // The attributes are parsed in full and then dropped, so a malformed one is still an error.
    void skipAttributes() { attributes(); }

    // ---- types and values -------------------------------------------------------------

    struct ParsedType {
        // For a state this is the type of the tensor it holds, with isState marking the
        // difference. When isOpaque is set the type was only checked for syntax, and the callers
        // must not build a tensor from it.
        TensorType tensor;
        bool isState = false;
        bool isOpaque = false;  // list, tuple, dict
    };

    // For types that stand alone, as in parameters and results. Within a value the other overload
    // is used, so that the type counts towards the nesting already reached.
    ParsedType type() {
        int depth = 0;
        return type(depth);
    }

    // Consumes one whole type. A plain element type such as fp16 becomes a tensor type with an
    // empty shape, so scalars need no case of their own later on.
    ParsedType type(int& depth) {
        DepthGuard guard(*this, depth);
        ParsedType parsed;
        SourceLocation location = token_.location;
        std::string word = identifier("a type");
        if (word == "tensor") {
            expect("<");
            parsed.tensor.dtype = elementType();
            expect(",");
            expect("[");
            // "[]" is valid and means a scalar.
            if (!isPunctuation("]")) {
                while (true) {
                    parsed.tensor.shape.push_back(dimension());
                    if (isPunctuation(",")) {
                        advance();
                        continue;
                    }
                    break;
                }
            }
            expect("]");
            expect(">");
            return parsed;
        }
        if (word == "state") {
            expect("<");
            auto inner = type(depth);
            // Refuses states of states, of lists and of dictionaries; only a tensor or a scalar
            // may stand inside.
            if (inner.isOpaque || inner.isState || inner.tensor.form != ValueForm::tensor) failAt(location, "a state must hold a tensor");
            expect(">");
            inner.isState = true;
            return inner;
        }
        if (word == "list") {
            // list<element type, length>: the elements are tensors (or scalars) of one type.
            expect("<");
            auto element = type(depth);
            if (element.isOpaque || element.isState || element.tensor.form != ValueForm::tensor) {
                failAt(location, "a list holds tensors");
            }
            // The list type reuses the element's dtype and shape and differs in its form and
            // length, from which listLiteral recovers the element type.
            parsed.tensor = element.tensor;
            parsed.tensor.form = ValueForm::list;
            if (isPunctuation(",")) {
                advance();
                parsed.tensor.listLength = dimension();
            }
            expect(">");
            return parsed;
        }
        if (word == "dict") {
            // dict<key type, value type>: classify's probabilities by class. Only the element
            // types count; dictionaries of anything else (the program's buildInfo) are kept as
            // opaque values.
            expect("<");
            auto key = type(depth);
            expect(",");
            auto entry = type(depth);
            expect(">");
            // dtype describes the values and keyType the keys; the shapes of both are dropped.
            parsed.tensor = TensorType{entry.tensor.dtype, {}, ValueForm::dictionary};
            parsed.tensor.keyType = key.tensor.dtype;
            parsed.isOpaque = key.isOpaque || entry.isOpaque || key.isState || entry.isState ||
                              key.tensor.form != ValueForm::tensor || entry.tensor.form != ValueForm::tensor;
            return parsed;
        }
        if (word == "tuple") {
            expect("<");
            if (!isPunctuation(">")) {
                while (true) {
                    if (token_.kind == TokenKind::number || isPunctuation("?")) {
                        advance();  // a list's length
                    } else {
                        // The member's type is parsed for its syntax only, since a tuple type is
                        // opaque as a whole.
                        type(depth);
                    }
                    if (isPunctuation(",")) {
                        advance();
                        continue;
                    }
                    break;
                }
            }
            expect(">");
            parsed.isOpaque = true;
            return parsed;
        }
        auto dtype = dtypeFromName(word);
        if (!dtype) failAt(location, "unknown type \"" + word + "\"");
        parsed.tensor.dtype = *dtype;
        return parsed;
    }

    DType elementType() {
        SourceLocation location = token_.location;
        std::string word = identifier("an element type");
        auto dtype = dtypeFromName(word);
        if (!dtype) failAt(location, "unknown element type \"" + word + "\"");
        return *dtype;
    }

    // Returns a size of zero or more, or unknownDimension. The name of a symbolic size is dropped,
    // so two axes with the same symbol are not tied to each other.
    std::int64_t dimension() {
        if (isPunctuation("?") || token_.kind == TokenKind::identifier) {
            advance();  // unknown, or a symbolic size
            return unknownDimension;
        }
        if (token_.kind != TokenKind::number) fail("expected a dimension, found " + describe());
        errno = 0;
        char* stop = nullptr;
        long long size = std::strtoll(token_.text.c_str(), &stop, 10);
        // The whole token must be a decimal integer within range: "2.0" and "1e3" leave text
        // unread, "-1" is negative, and too many digits set errno, which is why it is cleared
        // first.
        if (errno || *stop || size < 0) fail("malformed dimension \"" + token_.text + "\"");
        advance();
        return size;
    }

    // Reads a type followed by its content in parentheses, for example tensor<fp32, [2]>([1.0,
    // 2.0]). The content is a BLOBFILE reference, a literal that becomes a tensor or a list, or,
    // for an opaque type, a literal that is parsed and dropped.
    Value value(int& depth) {
        DepthGuard guard(*this, depth);
        Value value;
        value.location = token_.location;
        auto parsed = type(depth);
        value.type = parsed.tensor;
        value.isOpaque = parsed.isOpaque || parsed.isState || parsed.tensor.form == ValueForm::dictionary;
        expect("(");
        if (token_.kind == TokenKind::identifier && token_.text == "BLOBFILE") {
            // Checked before the reference is read, since only a plain tensor type says how to
            // read raw data.
            if (value.isOpaque || parsed.tensor.form != ValueForm::tensor) fail("BLOBFILE holds tensors only");
            advance();
            // Only the path and the offset are recorded; no file is opened while parsing.
            value.blob = blobReference(depth);
        } else if (value.isOpaque) {
            // An opaque value may also be empty, as in "()".
            if (!isPunctuation(")")) literal(depth);
        } else if (parsed.tensor.form == ValueForm::list) {
            value.tensor = listLiteral(literal(depth), value.type, value.location);
            value.type = value.tensor.type();
        } else {
            Literal parsedLiteral = literal(depth);
            value.tensor = shapeLiteral(parsedLiteral, value.type, value.location);
            // Sizes the type left unknown are now fixed by the literal: tensor<int32, [?]>([4, 5,
            // 6]) ends with shape [3].
            value.type.shape = value.tensor.shape();
        }
        expect(")");
        return value;
    }

    // Reads (path = value, offset = value) in either order. Other keys are parsed and ignored, and
    // of a repeated key the last one counts.
    BlobReference blobReference(int& depth) {
        BlobReference reference;
        expect("(");
        bool havePath = false;
        bool haveOffset = false;
        while (true) {
            SourceLocation location = token_.location;
            std::string key = identifier("\"path\" or \"offset\"");
            expect("=");
            Value field = value(depth);
            if (key == "path") {
                // The field is a general value, which may be opaque or a BLOBFILE itself and then
                // carries no tensor, so that is tested before its kind.
                if (!field.tensor || field.tensor.kind() != StorageKind::string) failAt(location, "BLOBFILE path is not a string");
                reference.path = field.tensor.string(0);
                havePath = true;
            } else if (key == "offset") {
                if (!field.tensor || !isInteger(field.tensor.dtype()) || field.tensor.count() != 1) {
                    failAt(location, "BLOBFILE offset is not an integer");
                }
                // Must come before the cast, which would turn a negative offset into a huge one.
                if (field.tensor.integer(0) < 0) failAt(location, "BLOBFILE offset is negative");
                reference.offset = static_cast<std::uint64_t>(field.tensor.integer(0));
                haveOffset = true;
            }
            if (isPunctuation(",")) {
                advance();
                continue;
            }
            break;
        }
        expect(")");
        if (!havePath || !haveOffset) fail("BLOBFILE needs a path and an offset");
        return reference;
    }

    // Reads a number, string, Boolean or list without knowing the expected type. Lists may mix
    // kinds here; shapeLiteral and listLiteral check them against the type.
    Literal literal(int& depth) {
        DepthGuard guard(*this, depth);
        Literal literal;
        literal.location = token_.location;
        if (isPunctuation("[") || isPunctuation("{")) {
            // The closing bracket is chosen while the opening one is still the current token, so
            // "[1, 2}" is refused.
            const char* close = isPunctuation("[") ? "]" : "}";
            advance();
            literal.kind = Literal::Kind::list;
            if (!isPunctuation(close)) {
                while (true) {
                    literal.items.push_back(this->literal(depth));
                    if (isPunctuation(",")) {
                        advance();
                        continue;
                    }
                    break;
                }
            }
            expect(close);
            return literal;
        }
        if (token_.kind == TokenKind::number) {
            literal.kind = Literal::Kind::number;
            literal.text = token_.text;
        } else if (token_.kind == TokenKind::string) {
            literal.kind = Literal::Kind::string;
            literal.text = token_.text;
        } else if (token_.kind == TokenKind::identifier && (token_.text == "true" || token_.text == "false")) {
            literal.kind = Literal::Kind::boolean;
            literal.flag = token_.text == "true";
        } else if (token_.kind == TokenKind::identifier &&
                   (token_.text == "inf" || token_.text == "nan" || token_.text == "infinity" || token_.text == "NaN")) {
            literal.kind = Literal::Kind::number;
            literal.text = token_.text;
        } else {
            fail("expected a literal, found " + describe());
        }
        advance();
        return literal;
    }

    // Collects the leaves of a literal in row-major order, checking the nesting against the
    // declared shape; a flat list of the right length is accepted for any rank.
    void collect(const Literal& literal, const Shape& shape, std::size_t axis, std::vector<const Literal*>& leaves,
                 Shape& inferred) {
        // axis counts the lists entered so far, so a single value is right only when it equals the
        // rank. For shape [2, 3] each number must sit inside exactly two lists.
        if (literal.kind != Literal::Kind::list) {
            if (axis != shape.size()) failAt(literal.location, "literal nesting does not match the declared shape");
            leaves.push_back(&literal);
            return;
        }
        if (axis >= shape.size()) failAt(literal.location, "literal has more levels than the declared shape");
        const auto size = static_cast<std::int64_t>(literal.items.size());
        // A negative declared size means unknown and accepts whatever length the literal has,
        // which is then recorded in inferred.
        if (shape[axis] >= 0 && shape[axis] != size) {
            failAt(literal.location, "literal has " + std::to_string(size) + " elements along axis " +
                                         std::to_string(axis) + "; the type declares " + std::to_string(shape[axis]));
        }
        inferred[axis] = size;
        for (const auto& item : literal.items) collect(item, shape, axis + 1, leaves, inferred);
    }

    // True for a list without lists inside it, which includes the empty list.
    static bool flatList(const Literal& literal) {
        if (literal.kind != Literal::Kind::list) return false;
        for (const auto& item : literal.items) {
            if (item.kind == Literal::Kind::list) return false;
        }
        return true;
    }

    // "list<T, n>([e0, e1, ...])": each item a literal of the element type T.
    Tensor listLiteral(const Literal& literal, const TensorType& type, SourceLocation location) {
        if (literal.kind != Literal::Kind::list) failAt(location, "a list value is a bracketed list of its elements");
        // A type without a fixed length takes any number of elements, and the list is then marked
        // as having a dynamic length.
        if (type.listLength >= 0 && type.listLength != static_cast<std::int64_t>(literal.items.size())) {
            failAt(location, "list literal has " + std::to_string(literal.items.size()) + " elements; the type " +
                                 type.text() + " declares another count");
        }
        ListValue list;
        list.elementType = type.dtype;
        list.elementShape = type.shape;
        list.dynamicLength = type.listLength < 0;
        // Only the dtype and the shape are taken over, so each item is read as a tensor and not as
        // another list. The item's own location goes along, so an error points at that element.
        const TensorType element{type.dtype, type.shape};
        for (const auto& item : literal.items) list.elements.push_back(shapeLiteral(item, element, item.location));
        return Tensor::list(std::move(list));
    }

    // Gathers the leaves of the literal in row-major order, creates the tensor and converts the
    // leaves one by one. The leaves point into the literal, which must stay alive until the end.
    Tensor shapeLiteral(const Literal& literal, const TensorType& type, SourceLocation location) {
        std::vector<const Literal*> leaves;
        Shape shape = type.shape;
        // Accepts [1, 2, 3, 4, 5, 6] for shape [2, 3] as well as the nested form. All sizes must
        // be known, since a flat list cannot tell how to divide itself among unknown axes.
        if (type.shape.size() > 1 && flatList(literal) && type.isStatic()) {
            auto count = checkedElementCount(type.shape);
            if (!count || *count != static_cast<std::int64_t>(literal.items.size())) {
                failAt(location, "literal has " + std::to_string(literal.items.size()) + " elements; the type " +
                                     type.text() + " declares another count");
            }
            for (const auto& item : literal.items) leaves.push_back(&item);
        } else if (type.shape.empty() && literal.kind == Literal::Kind::list && literal.items.size() == 1 &&
                   literal.items[0].kind != Literal::Kind::list) {
            leaves.push_back(&literal.items[0]);  // "[5]" for a scalar: tolerated
        } else {
            collect(literal, type.shape, 0, leaves, shape);
        }
        // Catches an element count that overflows before any storage is requested.
        if (!checkedElementCount(shape)) failAt(location, "literal shape is too large");
        Tensor tensor;
        try {
            tensor = Tensor(type.dtype, shape);
        } catch (const ModelError&) {
            // Turns the tensor's own error into one that names the place in the text.
            failAt(location, "literal of type " + type.text() + " is too large");
        }
        // The loop below writes one element per leaf, so this equality keeps it within the storage
        // and leaves no element unset.
        if (static_cast<std::int64_t>(leaves.size()) != tensor.count()) {
            failAt(location, "literal has " + std::to_string(leaves.size()) + " elements; the type declares " +
                                 std::to_string(tensor.count()));
        }
        const auto kind = tensor.kind();
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            const Literal& leaf = *leaves[i];
            if (kind == StorageKind::string) {
                if (leaf.kind != Literal::Kind::string) failAt(leaf.location, "expected a string literal");
                tensor.strings()[i] = leaf.text;
                continue;
            }
            if (leaf.kind == Literal::Kind::string || leaf.kind == Literal::Kind::list) {
                failAt(leaf.location, std::string("expected a ") + name(type.dtype) + " literal");
            }
            if (kind == StorageKind::boolean) {
                // Numbers are accepted for Booleans too: zero is false and anything else is true.
                bool flag = leaf.kind == Literal::Kind::boolean ? leaf.flag : readNumber(leaf.text.c_str(), nullptr) != 0;
                tensor.uint8s()[i] = flag ? 1 : 0;
                continue;
            }
            if (leaf.kind == Literal::Kind::boolean) {
                // true and false count as 1 and 0 in numeric tensors. Both forms are passed
                // because storeNumber picks one by the storage.
                storeNumber(tensor, i, leaf.flag ? 1.0 : 0.0, leaf.flag ? 1 : 0, leaf);
                continue;
            }
            const double number = readNumber(leaf.text.c_str(), nullptr);
            std::int64_t integer = 0;
            // Skipped for floats, where a value such as 0.5 would be refused. For the other kinds
            // the integer is parsed from the text, because values above 2^53 may not survive the
            // double.
            if (kind != StorageKind::float32) integer = parseInteger(leaf, type.dtype);
            storeNumber(tensor, i, number, integer, leaf);
        }
        // fp16 tensors are stored as fp32 but must hold values that fp16 can represent, so 0.1
        // becomes 0.0999755859375.
        if (type.dtype == DType::fp16) roundToHalf(std::span<float>(tensor.floats(), static_cast<std::size_t>(tensor.count())));
        return tensor;
    }

    // Tries an exact integer first and then a double with a whole value, so "1e3" and "1000.0"
    // both give 1000 while "2.5" fails. Base 0 lets the prefix choose the base: "0x10" is 16, and
    // a leading 0 means octal.
    std::int64_t parseInteger(const Literal& leaf, DType dtype) {
        errno = 0;
        char* stop = nullptr;
        const char* text = leaf.text.c_str();
        if (dtype == DType::uint64 && text[0] != '-') {
            unsigned long long value = std::strtoull(text, &stop, 0);
            if (!errno && *stop == '\0') {
                // uint64 values live in signed 64-bit storage, so the upper half of their range
                // cannot be represented.
                if (value > static_cast<unsigned long long>(INT64_MAX)) failAt(leaf.location, "integer out of range");
                return static_cast<std::int64_t>(value);
            }
        } else {
            long long value = std::strtoll(text, &stop, 0);
            if (!errno && *stop == '\0') return value;
        }
        double number = readNumber(text, nullptr);
        // The limit lies just below 2^63, about 9.223e18, beyond which the cast to a signed
        // integer would be undefined. NaN and infinity fail the first test.
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.2e18) {
            return static_cast<std::int64_t>(number);
        }
        failAt(leaf.location, "\"" + leaf.text + "\" is not an integer of type " + name(dtype));
    }

    // Stores one element according to the storage kind: fp32 takes number, the integer kinds take
    // integer. Ranges are checked before narrowing, because 300 cast to uint8 would silently
    // become 44.
    void storeNumber(Tensor& tensor, std::size_t i, double number, std::int64_t integer, const Literal& leaf) {
        auto outOfRange = [&] { failAt(leaf.location, "\"" + leaf.text + "\" is out of range for " + name(tensor.dtype())); };
        switch (tensor.kind()) {
            case StorageKind::float32: tensor.floats()[i] = static_cast<float>(number); break;
            case StorageKind::int32:
                if (integer < INT32_MIN || integer > INT32_MAX) outOfRange();
                tensor.int32s()[i] = static_cast<std::int32_t>(integer);
                break;
            // Needs no range check, since parseInteger returns only values that fit.
            case StorageKind::int64: tensor.int64s()[i] = integer; break;
            case StorageKind::int8:
                if (integer < -128 || integer > 127) outOfRange();
                tensor.int8s()[i] = static_cast<std::int8_t>(integer);
                break;
            case StorageKind::uint8:
                if (integer < 0 || integer > 255) outOfRange();
                tensor.uint8s()[i] = static_cast<std::uint8_t>(integer);
                break;
            // Strings and Booleans never get here, because shapeLiteral stores them itself.
            default: break;
        }
    }

    std::string_view text_;
    // A reference, not a copy, so a temporary string must not be passed to the constructor for a
    // parser that lives longer than the call.
    const std::string& fileName_;
    // Byte offset of the first character after token_, not of the token itself. line_ and column_
    // describe the same place, so errors take token_.location instead.
    std::size_t position_ = 0;
    int line_ = 1;
    int column_ = 1;
    // Nesting of control-flow blocks around the current statement; DepthGuard brings it back to
    // zero once the outermost blocks are closed.
    int blockDepth_ = 0;
    Token token_;
};

}  // namespace

// The parser lives only for this call, so its references to text and fileName are good throughout.
// Returns the whole program or throws ModelError at the first error, never a partial result.
Program parseProgram(std::string_view text, const std::string& fileName) {
    Parser parser(text, fileName);
    return parser.program();
}

}  // namespace ml::mil
