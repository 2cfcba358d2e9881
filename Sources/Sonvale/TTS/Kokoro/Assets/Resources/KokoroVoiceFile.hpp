#pragma once
// What makes a file a readable Kokoro voice file: JSON of at most largestBytes whose top level
// is an array or an object. The voice reader and the downloader judge a file on disk by the
// same rule, so a copy the reader cannot use is the one the downloader fetches again.

#include <cstdint>
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

namespace sonvale {

struct KokoroVoiceFile {
    KokoroVoiceFile() = delete;

    /// A voice file, even one vector per input length, is some hundreds of KB to a few MB: a
    /// larger one is damaged, neither downloaded nor read whole.
    static constexpr std::uintmax_t largestBytes = std::uintmax_t(64) << 20;

    /// The parsed file. Throws std::runtime_error (a file that cannot be opened, is larger than
    /// largestBytes or whose top level is neither array nor object) or nlohmann's parse error.
    static nlohmann::json read(const std::filesystem::path& file);
};

}  // namespace sonvale
