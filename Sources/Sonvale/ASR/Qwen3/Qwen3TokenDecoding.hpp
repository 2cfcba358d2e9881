#pragma once
// Turning generated token ids into the transcript. The tokenizer is byte-level: each byte of
// the UTF-8 text is written as one printable character in its vocabulary strings, so decoding
// maps those characters back to bytes and reads the bytes as UTF-8.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "Sonvale/ASR/Qwen3/Qwen3AsrModels.hpp"

namespace sonvale {

/// The reverse byte table: 256 entries from the character standing for a byte to the byte.
/// Printable bytes (33-126, 161-172, 174-255) stand for themselves; the other 68, in
/// increasing order, are U+0100 ... U+0143.
const std::unordered_map<std::uint32_t, std::uint8_t>& bpeUnicodeToByte();

/// The transcript of the ids (without end-of-sequence ids): only the ids after the first
/// transcript marker when there is one; ids missing from the vocabulary and characters outside
/// the byte table contribute nothing. Bytes that are not valid UTF-8 lose only the bad or
/// incomplete sequence itself. Leading and trailing white space and newlines are trimmed.
std::string decodeTokens(std::span<const std::int64_t> tokenIds, const Qwen3AsrModels::Vocabulary& vocabulary);

}  // namespace sonvale
