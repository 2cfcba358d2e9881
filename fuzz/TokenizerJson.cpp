// tokenizer.json with its tokenizer_config.json, as a model repository ships them: built into a
// tokenizer that then encodes a text. Anything it cannot use is a TokenizerError.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fuzzsupport::splitParts(data, size, 3);
    try {
        auto tokenizer = tokenizers::Tokenizer::fromJson(parts[0], parts[1]);
        (void)tokenizer.encode(parts[2]);
    } catch (const tokenizers::TokenizerError&) {
    }
    return 0;
}
