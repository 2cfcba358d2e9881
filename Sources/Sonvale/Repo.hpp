#pragma once
// The model repositories the engine can fetch from the model hub: where each sits on the
// hub (owner/repository, optionally a folder inside it) and in the local model cache.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace sonvale {

class Repo {
public:
    // Declaration order is the order of allCases().
    enum Case : std::uint8_t {
        vad,
        parakeet,
        parakeetV2,
        parakeetCtc110m,
        parakeetCtc06b,
        parakeetEou160,
        parakeetEou320,
        diarizer,
        kokoro,
        sortformer,
        pocketTts,
        qwen3Asr,
        qwen3AsrInt8,
    };
    static constexpr std::size_t caseCount = 13;

    constexpr Repo(Case value) : value_(value) {}  // implicit: Repo::vad is a Repo

    /// The repository whose rawValue is exactly this text (no trimming, no case folding).
    static std::optional<Repo> fromRawValue(std::string_view rawValue);
    static const std::array<Repo, caseCount>& allCases();

    /// "Veyrant/" + name(): how the engine's interfaces identify the repository.
    std::string_view rawValue() const;
    /// owner/repository on the hub; several cases share one hub repository.
    std::string_view remotePath() const;
    /// Repository name without owner, with the sub-path appended where there is one.
    std::string_view name() const;
    /// Folder inside the hub repository holding this case's files, if any.
    std::optional<std::string_view> subPath() const;
    /// Folder in the local model cache; may hold one slash (two nested folders).
    std::string_view folderName() const;

    // Compares, hashes and drives a switch through its case.
    constexpr operator Case() const { return value_; }

private:
    Case value_;
};

}  // namespace sonvale

template <>
struct std::hash<sonvale::Repo> {
    std::size_t operator()(sonvale::Repo repo) const noexcept {
        return std::hash<std::string_view>{}(repo.rawValue());
    }
};
