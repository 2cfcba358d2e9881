// A SentencePiece model file (protobuf): its pieces read, a tokenizer built from them, and a
// text encoded. Malformed data is a ParseError (or the tokenizer's error for unusable pieces).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "FuzzSupport.hpp"
#include "Sonvale/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"
#include "Sonvale/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fuzzsupport::splitParts(data, size, 2);
    try {
        (void)sonvale::SentencePieceProto::parse(parts[0]);
    } catch (sonvale::SentencePieceProto::ParseError) {
    }
    try {
        sonvale::SentencePieceTokenizer tokenizer(parts[0]);
        auto ids = tokenizer.encode(parts[1]);
        for (int id : ids) {
            fuzzsupport::require(id >= 0 && static_cast<std::size_t>(id) < tokenizer.pieces().size(),
                                 "an encoded id names no piece");
        }
    } catch (sonvale::SentencePieceProto::ParseError) {
    } catch (const std::exception&) {
    }
    return 0;
}
