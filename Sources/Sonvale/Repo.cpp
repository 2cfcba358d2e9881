/*
 * Answers every question about a repository from one constant table, with a row per Repo case and
 * a column per accessor. The enum value is the row index, so the enum, the table and the array in
 * allCases() must keep the same order, and a new case needs an entry in all three plus a higher
 * caseCount. Lookup by text goes the other way, scanning the rows for an equal rawValue.
 */
#include "Sonvale/Repo.hpp"

namespace sonvale {

namespace {

// The views point at string literals, so whatever the accessors return stays valid for the whole
// program. A row left out of the table would still compile and leave an empty Entry at the end, so
// check the row count by hand.
struct Entry {
    std::string_view rawValue;
    std::string_view remotePath;
    std::string_view name;
    std::string_view subPath;  // empty: none
    std::string_view folderName;
};

// Indexed by Repo::Case.
constexpr std::array<Entry, Repo::caseCount> entries{{
    {"Veyrant/silero-vad-coreml", "Veyrant/silero-vad-coreml", "silero-vad-coreml", "", "silero-vad-coreml"},
    {"Veyrant/parakeet-tdt-0.6b-v3-coreml", "Veyrant/parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml", "",
     "parakeet-tdt-0.6b-v3-coreml"},
    {"Veyrant/parakeet-tdt-0.6b-v2-coreml", "Veyrant/parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml", "",
     "parakeet-tdt-0.6b-v2-coreml"},
    {"Veyrant/parakeet-ctc-110m-coreml", "Veyrant/parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml", "",
     "parakeet-ctc-110m-coreml"},
    {"Veyrant/parakeet-ctc-0.6b-coreml", "Veyrant/parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml", "",
     "parakeet-ctc-0.6b-coreml"},
    {"Veyrant/parakeet-realtime-eou-120m-coreml/160ms", "Veyrant/parakeet-realtime-eou-120m-coreml",
     "parakeet-realtime-eou-120m-coreml/160ms", "160ms", "parakeet-eou-streaming/160ms"},
    {"Veyrant/parakeet-realtime-eou-120m-coreml/320ms", "Veyrant/parakeet-realtime-eou-120m-coreml",
     "parakeet-realtime-eou-120m-coreml/320ms", "320ms", "parakeet-eou-streaming/320ms"},
    {"Veyrant/speaker-diarization-coreml", "Veyrant/speaker-diarization-coreml", "speaker-diarization-coreml", "",
     "speaker-diarization-coreml"},
    {"Veyrant/kokoro-82m-coreml", "Veyrant/kokoro-82m-coreml", "kokoro-82m-coreml", "", "kokoro"},
    {"Veyrant/diar-streaming-sortformer-coreml", "Veyrant/diar-streaming-sortformer-coreml",
     "diar-streaming-sortformer-coreml", "", "sortformer"},
    {"Veyrant/pocket-tts-coreml", "Veyrant/pocket-tts-coreml", "pocket-tts-coreml", "", "pocket-tts"},
    {"Veyrant/qwen3-asr-0.6b-coreml/f32", "Veyrant/qwen3-asr-0.6b-coreml", "qwen3-asr-0.6b-coreml/f32", "f32",
     "qwen3-asr-0.6b-coreml/f32"},
    {"Veyrant/qwen3-asr-0.6b-coreml/int8", "Veyrant/qwen3-asr-0.6b-coreml", "qwen3-asr-0.6b-coreml/int8", "int8",
     "qwen3-asr-0.6b-coreml/int8"},
}};

// There is no bounds check: the Repo must hold one of the declared enumerators. The inner cast
// picks the conversion to Case, the outer one turns it into an index.
const Entry& entry(Repo repo) { return entries[static_cast<std::size_t>(static_cast<Repo::Case>(repo))]; }

}  // namespace

// Cases with a sub-path match only with it: "Veyrant/qwen3-asr-0.6b-coreml/int8" gives
// qwen3AsrInt8, while the same text without "/int8" matches no row and gives nullopt.
std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
    for (Repo repo : allCases()) {
        if (entry(repo).rawValue == rawValue) return repo;
    }
    return std::nullopt;
}

// Repo has no default constructor, so listing fewer than caseCount cases fails to compile; a wrong
// order does not.
const std::array<Repo, Repo::caseCount>& Repo::allCases() {
    static constexpr std::array<Repo, caseCount> cases{
        vad,      parakeet,   parakeetV2, parakeetCtc110m, parakeetCtc06b, parakeetEou160, parakeetEou320,
        diarizer, kokoro,     sortformer, pocketTts,       qwen3Asr,       qwen3AsrInt8,
    };
    return cases;
}

std::string_view Repo::rawValue() const { return entry(*this).rawValue; }
std::string_view Repo::remotePath() const { return entry(*this).remotePath; }
std::string_view Repo::name() const { return entry(*this).name; }
// Not derivable from name(): kokoro has the name "kokoro-82m-coreml" but the folder "kokoro".
std::string_view Repo::folderName() const { return entry(*this).folderName; }

// The table marks a missing sub-path with empty text, turned into nullopt here so callers can't
// mistake it for a folder. parakeetEou160 gives "160ms", vad gives nullopt.
std::optional<std::string_view> Repo::subPath() const {
    std::string_view subPath = entry(*this).subPath;
    if (subPath.empty()) return std::nullopt;
    return subPath;
}

}  // namespace sonvale
