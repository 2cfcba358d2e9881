#include "Platform/Json/BoundedJson.hpp"

namespace boundedjson {

namespace {

// Calls visit(c, depth) for every character outside strings and for the opening quote of each
// string, depth being how many arrays and objects are open where the character stands; stops
// when visit returns false. Unbalanced closers make the text invalid (the parser says so) and
// never take the depth below 0.
template <typename Visit>
void scanStructure(std::string_view text, Visit visit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;  // the escaped character, whatever it is, neither ends the string nor nests
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (!visit(c, depth)) return;
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{': ++depth; break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
}

}  // namespace

std::optional<std::string> nestingError(std::string_view text) {
    bool tooDeep = false;
    scanStructure(text, [&](char c, int depth) {
        tooDeep = (c == '[' || c == '{') && depth + 1 > maximumNesting;
        return !tooDeep;
    });
    if (tooDeep) return "nests deeper than " + std::to_string(maximumNesting) + " levels";
    return std::nullopt;
}

std::size_t outermostEntries(std::string_view text) {
    std::size_t commas = 0;
    bool holdsAny = false;
    scanStructure(text, [&](char c, int depth) {
        if (depth != 1) return true;
        if (c == ',') {
            ++commas;
        } else if (c != ']' && c != '}' && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            holdsAny = true;
        }
        return true;
    });
    return holdsAny ? commas + 1 : 0;
}

nlohmann::json parse(std::string_view text) {
    if (auto reason = nestingError(text)) throw nlohmann::json::parse_error::create(101, 0, *reason, nullptr);
    return nlohmann::json::parse(text.begin(), text.end());
}

std::optional<nlohmann::json> tryParse(std::string_view text, std::string* error) {
    if (auto reason = nestingError(text)) {
        if (error) *error = std::move(*reason);
        return std::nullopt;
    }
    auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) {
        if (error) *error = "is not valid JSON";
        return std::nullopt;
    }
    return parsed;
}

}  // namespace boundedjson
