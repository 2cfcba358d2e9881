#include "Platform/Json/BoundedJson.hpp"

namespace boundedjson {

std::optional<std::string> nestingError(std::string_view text) {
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
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > maximumNesting) return "nests deeper than " + std::to_string(maximumNesting) + " levels";
                break;
            case ']':
            case '}':
                // Unbalanced closers make the text invalid; the parser says so.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return std::nullopt;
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
