#pragma once
// What the recogniser takes as fixed about its model: audio and network dimensions, the
// tokenizer's special ids, the decoder's cache capacity and the languages a caller may force.
// A namespace of constants; the prompt that uses them is built by Qwen3AsrManager.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonvale::Qwen3AsrConfig {

inline constexpr std::int64_t sampleRate = 16000;          // Hz of the input samples
inline constexpr std::int64_t numMelBins = 128;            // mel bins of the encoder input
inline constexpr std::int64_t melWindowSize = 100;         // mel frames per encoder call
inline constexpr std::int64_t convDownsampleFactor = 8;    // mel frames per encoder output frame
inline constexpr std::int64_t outputFramesPerWindow = 13;  // encoder frames of a full window
inline constexpr std::int64_t encoderDModel = 896;
inline constexpr std::int64_t encoderOutputDim = 1024;  // one encoder frame; equals the decoder width
inline constexpr std::int64_t encoderNumLayers = 18;
inline constexpr std::int64_t encoderNumHeads = 14;
inline constexpr std::int64_t hiddenSize = 1024;  // decoder width and embedding row length
inline constexpr std::int64_t intermediateSize = 3072;
inline constexpr std::int64_t numDecoderLayers = 28;
inline constexpr std::int64_t numAttentionHeads = 16;
inline constexpr std::int64_t numKVHeads = 8;
inline constexpr std::int64_t headDim = 128;       // one attention head; one rotary position row
inline constexpr std::int64_t vocabSize = 151936;  // token ids lie below it; one logits row
inline constexpr double ropeTheta = 1000000.0;     // rotary base
inline constexpr std::array<std::int64_t, 3> mropeSection{24, 20, 20};

inline constexpr std::int64_t audioStartTokenId = 151669;
inline constexpr std::int64_t audioEndTokenId = 151670;
inline constexpr std::int64_t audioTokenId = 151676;    // one placeholder per encoder frame
inline constexpr std::int64_t asrTextTokenId = 151704;  // the transcript starts after it
inline constexpr std::array<std::int64_t, 2> eosTokenIds{151645, 151643};
inline constexpr std::int64_t imStartTokenId = 151644;
inline constexpr std::int64_t imEndTokenId = 151645;
inline constexpr std::int64_t systemTokenId = 8948;
inline constexpr std::int64_t userTokenId = 872;
inline constexpr std::int64_t assistantTokenId = 77091;
inline constexpr std::int64_t newlineTokenId = 198;
inline constexpr std::int64_t maxSequenceLength = 4096;
inline constexpr double maxAudioSeconds = 30.0;     // nominal longest audio of one pass
inline constexpr std::int64_t maxCacheSeqLen = 512;  // positions of the decoder's cache

/// Whether the id ends generation.
constexpr bool isEndOfSequence(std::int64_t id) { return id == eosTokenIds[0] || id == eosTokenIds[1]; }

/// The languages a caller may force; an absent language means automatic detection.
class Language {
public:
    enum Case : std::uint8_t {
        chinese, english, cantonese, arabic, german, french, spanish, portuguese, indonesian, italian,
        korean, russian, thai, vietnamese, japanese, turkish, hindi, malay, dutch, swedish,
        danish, finnish, polish, czech, filipino, persian, greek, hungarian, macedonian, romanian,
    };
    static constexpr std::size_t caseCount = 30;

    constexpr Language(Case value) : value_(value) {}  // implicit: Language::english is a language

    /// The 30 cases in declaration order.
    static const std::array<Language, caseCount>& allCases();
    /// The case whose code is exactly this text ("en"; case-sensitive), or none.
    static std::optional<Language> fromRawValue(std::string_view rawValue);
    /// The lenient parser of caller-supplied texts: a code or an English name, ignoring case
    /// ("en", "EN", "English" and "ENGLISH" all give english); anything else gives none.
    static std::optional<Language> from(std::string_view text);

    /// The code ("en", "yue", "fil").
    std::string_view rawValue() const;
    /// "English", "Cantonese".
    std::string_view englishName() const;

    constexpr operator Case() const { return value_; }

private:
    Case value_;
};

}  // namespace sonvale::Qwen3AsrConfig
