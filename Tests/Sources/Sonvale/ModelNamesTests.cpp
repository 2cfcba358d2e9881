/*
 * Pins the repository catalogue, the model file names and the required sets to literal texts,
 * mostly through tables compared row by row. These texts decide what is looked up on the hub and
 * where it lies in the cache, so an accidental change has to fail here. Further tests cover the
 * lookups built on them: a repository from its raw value, the required names for a repository and
 * variant, and the Sortformer bundle that fits a configuration. The last one checks that threads
 * asking for the same set at once share a single object.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "Sonvale/Diarizer/Core/SortformerConfig.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/Repo.hpp"

namespace {

using sonvale::Repo;
using sonvale::SortformerConfig;
namespace MN = sonvale::ModelNames;
using Names = MN::NameSet;

// Makes absent and present values comparable and printable in one EXPECT_EQ. The marker keeps a
// missing value apart from an empty text.
std::string text(std::optional<std::string_view> value) { return value ? std::string(*value) : "<none>"; }

TEST(Repo, EveryCaseHasItsTextsInDeclarationOrder) {
    struct Row {
        Repo repo;
        const char* rawValue;
        // The repository on the hub, without the subfolder. Cases that differ only in the
        // subfolder share it, such as the two qwen3 ones.
        const char* remotePath;
        const char* name;
        const char* subPath;  // nullptr: none
        // Where the files go under the models folder. It often equals the name but need not:
        // kokoro-82m-coreml is stored as "kokoro", and the 160ms streaming models under
        // "parakeet-eou-streaming/160ms".
        const char* folderName;
    };
    // The rows must follow the declaration order, because they are matched with allCases() by
    // index. A new repository needs its row at the same position.
    const std::vector<Row> rows{
        {Repo::vad, "Veyrant/silero-vad-coreml", "Veyrant/silero-vad-coreml", "silero-vad-coreml", nullptr,
         "silero-vad-coreml"},
        {Repo::parakeet, "Veyrant/parakeet-tdt-0.6b-v3-coreml", "Veyrant/parakeet-tdt-0.6b-v3-coreml",
         "parakeet-tdt-0.6b-v3-coreml", nullptr, "parakeet-tdt-0.6b-v3-coreml"},
        {Repo::parakeetV2, "Veyrant/parakeet-tdt-0.6b-v2-coreml", "Veyrant/parakeet-tdt-0.6b-v2-coreml",
         "parakeet-tdt-0.6b-v2-coreml", nullptr, "parakeet-tdt-0.6b-v2-coreml"},
        {Repo::parakeetCtc110m, "Veyrant/parakeet-ctc-110m-coreml", "Veyrant/parakeet-ctc-110m-coreml",
         "parakeet-ctc-110m-coreml", nullptr, "parakeet-ctc-110m-coreml"},
        {Repo::parakeetCtc06b, "Veyrant/parakeet-ctc-0.6b-coreml", "Veyrant/parakeet-ctc-0.6b-coreml",
         "parakeet-ctc-0.6b-coreml", nullptr, "parakeet-ctc-0.6b-coreml"},
        {Repo::parakeetEou160, "Veyrant/parakeet-realtime-eou-120m-coreml/160ms",
         "Veyrant/parakeet-realtime-eou-120m-coreml", "parakeet-realtime-eou-120m-coreml/160ms", "160ms",
         "parakeet-eou-streaming/160ms"},
        {Repo::parakeetEou320, "Veyrant/parakeet-realtime-eou-120m-coreml/320ms",
         "Veyrant/parakeet-realtime-eou-120m-coreml", "parakeet-realtime-eou-120m-coreml/320ms", "320ms",
         "parakeet-eou-streaming/320ms"},
        {Repo::diarizer, "Veyrant/speaker-diarization-coreml", "Veyrant/speaker-diarization-coreml",
         "speaker-diarization-coreml", nullptr, "speaker-diarization-coreml"},
        {Repo::kokoro, "Veyrant/kokoro-82m-coreml", "Veyrant/kokoro-82m-coreml", "kokoro-82m-coreml", nullptr,
         "kokoro"},
        {Repo::sortformer, "Veyrant/diar-streaming-sortformer-coreml", "Veyrant/diar-streaming-sortformer-coreml",
         "diar-streaming-sortformer-coreml", nullptr, "sortformer"},
        {Repo::pocketTts, "Veyrant/pocket-tts-coreml", "Veyrant/pocket-tts-coreml", "pocket-tts-coreml", nullptr,
         "pocket-tts"},
        {Repo::qwen3Asr, "Veyrant/qwen3-asr-0.6b-coreml/f32", "Veyrant/qwen3-asr-0.6b-coreml",
         "qwen3-asr-0.6b-coreml/f32", "f32", "qwen3-asr-0.6b-coreml/f32"},
        {Repo::qwen3AsrInt8, "Veyrant/qwen3-asr-0.6b-coreml/int8", "Veyrant/qwen3-asr-0.6b-coreml",
         "qwen3-asr-0.6b-coreml/int8", "int8", "qwen3-asr-0.6b-coreml/int8"},
    };

    const auto& all = Repo::allCases();
    // Fatal, because the loop indexes both lists with one counter. It also makes a case without a
    // row fail.
    ASSERT_EQ(all.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(all[i], row.repo) << "declaration order";
        EXPECT_EQ(row.repo.rawValue(), row.rawValue);
        EXPECT_EQ(row.repo.remotePath(), row.remotePath);
        EXPECT_EQ(row.repo.name(), row.name);
        EXPECT_EQ(text(row.repo.subPath()), row.subPath ? row.subPath : "<none>");
        EXPECT_EQ(row.repo.folderName(), row.folderName);
        // The raw value is always the owner and the name.
        EXPECT_EQ(row.repo.rawValue(), "Veyrant/" + std::string(row.repo.name()));
        // And it identifies the repository again.
        EXPECT_EQ(Repo::fromRawValue(row.rawValue), row.repo);
    }
}

// The lookup neither trims nor ignores case, and it needs both the owner and the subfolder.
// "Veyrant/qwen3-asr-0.6b-coreml" is a valid remote path but finds nothing, since it could mean
// either the f32 or the int8 case.
TEST(Repo, RawValueLookupIsExact) {
    EXPECT_EQ(Repo::fromRawValue("Veyrant/parakeet-tdt-0.6b-v3-coreml"), Repo::parakeet);
    for (const char* wrong : {"parakeet-tdt-0.6b-v3-coreml", "veyrant/parakeet-tdt-0.6b-v3-coreml",
                              "Veyrant/Parakeet-TDT-0.6b-v3-coreml", " Veyrant/parakeet-tdt-0.6b-v3-coreml",
                              "Veyrant/parakeet-tdt-0.6b-v3-coreml ", "Veyrant/qwen3-asr-0.6b-coreml", ""}) {
        EXPECT_FALSE(Repo::fromRawValue(wrong).has_value()) << '"' << wrong << '"';
    }
}

TEST(Repo, CasesAreDistinctAndHashable) {
    std::unordered_set<Repo> seen(Repo::allCases().begin(), Repo::allCases().end());
    // Two equal cases would collapse into one entry and make the set smaller than caseCount.
    EXPECT_EQ(seen.size(), Repo::caseCount);
    EXPECT_TRUE(seen.count(Repo::sortformer));
    // These two share a remote path and differ in the subfolder, yet must count as different
    // repositories.
    EXPECT_NE(Repo(Repo::qwen3Asr), Repo(Repo::qwen3AsrInt8));
    // The right side is an optional. An empty one compares unequal to a value, so a failed lookup
    // fails here as well.
    EXPECT_EQ(Repo::qwen3Asr, Repo::fromRawValue("Veyrant/qwen3-asr-0.6b-coreml/f32"));
}

TEST(ModelNames, FamilyConstants) {
    struct Row {
        std::string_view value;
        const char* expected;
    };
    // Most models come as a pair: the bare name and the same name with ".mlmodelc". Case is part
    // of the name: recognition uses "Decoder.mlmodelc" and the streaming models
    // "decoder.mlmodelc", which are two different files on a case-sensitive file system.
    const std::vector<Row> rows{
        {MN::ASR::preprocessor, "Preprocessor"},
        {MN::ASR::preprocessorFile, "Preprocessor.mlmodelc"},
        {MN::ASR::encoder, "Encoder"},
        {MN::ASR::encoderFile, "Encoder.mlmodelc"},
        {MN::ASR::decoder, "Decoder"},
        {MN::ASR::decoderFile, "Decoder.mlmodelc"},
        {MN::ASR::joint, "JointDecision"},
        {MN::ASR::jointFile, "JointDecision.mlmodelc"},
        {MN::ASR::vocabularyFile, "parakeet_vocab.json"},
        {MN::CTC::melSpectrogram, "MelSpectrogram"},
        {MN::CTC::melSpectrogramPath, "MelSpectrogram.mlmodelc"},
        {MN::CTC::audioEncoder, "AudioEncoder"},
        {MN::CTC::audioEncoderPath, "AudioEncoder.mlmodelc"},
        {MN::CTC::vocabularyPath, "vocab.json"},
        {MN::VAD::sileroVad, "silero-vad-unified-256ms-v6.0.0"},
        {MN::VAD::sileroVadFile, "silero-vad-unified-256ms-v6.0.0.mlmodelc"},
        {MN::ParakeetEOU::encoder, "streaming_encoder"},
        {MN::ParakeetEOU::encoderFile, "streaming_encoder.mlmodelc"},
        {MN::ParakeetEOU::decoder, "decoder"},
        {MN::ParakeetEOU::decoderFile, "decoder.mlmodelc"},
        {MN::ParakeetEOU::joint, "joint_decision"},
        {MN::ParakeetEOU::jointFile, "joint_decision.mlmodelc"},
        {MN::ParakeetEOU::vocab, "vocab.json"},
        {MN::Diarizer::segmentation, "pyannote_segmentation"},
        {MN::Diarizer::segmentationFile, "pyannote_segmentation.mlmodelc"},
        {MN::Diarizer::embedding, "wespeaker_v2"},
        {MN::Diarizer::embeddingFile, "wespeaker_v2.mlmodelc"},
        {MN::OfflineDiarizer::segmentation, "Segmentation"},
        {MN::OfflineDiarizer::segmentationFile, "Segmentation.mlmodelc"},
        {MN::OfflineDiarizer::segmentationPath, "Segmentation.mlmodelc"},
        {MN::OfflineDiarizer::fbank, "FBank"},
        {MN::OfflineDiarizer::fbankFile, "FBank.mlmodelc"},
        {MN::OfflineDiarizer::fbankPath, "FBank.mlmodelc"},
        {MN::OfflineDiarizer::embedding, "Embedding"},
        {MN::OfflineDiarizer::embeddingFile, "Embedding.mlmodelc"},
        {MN::OfflineDiarizer::embeddingPath, "Embedding.mlmodelc"},
        {MN::OfflineDiarizer::pldaRho, "PldaRho"},
        {MN::OfflineDiarizer::pldaRhoFile, "PldaRho.mlmodelc"},
        {MN::OfflineDiarizer::pldaRhoPath, "PldaRho.mlmodelc"},
        {MN::Qwen3ASR::audioEncoderFile, "qwen3_asr_audio_encoder.mlmodelc"},
        {MN::Qwen3ASR::embeddingFile, "qwen3_asr_embedding.mlmodelc"},
        {MN::Qwen3ASR::decoderStatefulFile, "qwen3_asr_decoder_stateful.mlmodelc"},
        {MN::Qwen3ASR::decoderFullFile, "qwen3_asr_decoder_full.mlmodelc"},
        {MN::Qwen3ASR::embeddingsFile, "qwen3_asr_embeddings.bin"},
        {MN::Qwen3ASR::lmHeadFile, "qwen3_asr_lm_head.mlmodelc"},
        {MN::Qwen3ASR::decoderStackFile, "qwen3_asr_decoder_stack.mlmodelc"},
        {MN::Qwen3ASR::decoderPrefillFile, "qwen3_asr_decoder_prefill.mlmodelc"},
        {MN::PocketTTS::condStep, "cond_step"},
        {MN::PocketTTS::condStepFile, "cond_step.mlmodelc"},
        {MN::PocketTTS::flowlmStep, "flowlm_step"},
        {MN::PocketTTS::flowlmStepFile, "flowlm_step.mlmodelc"},
        {MN::PocketTTS::flowDecoder, "flow_decoder"},
        {MN::PocketTTS::flowDecoderFile, "flow_decoder.mlmodelc"},
        {MN::PocketTTS::mimiDecoder, "mimi_decoder_v2"},
        {MN::PocketTTS::mimiDecoderFile, "mimi_decoder_v2.mlmodelc"},
        {MN::PocketTTS::mimiEncoder, "mimi_encoder"},
        {MN::PocketTTS::mimiEncoderFile, "mimi_encoder.mlmodelc"},
        {MN::PocketTTS::constantsBinDir, "constants_bin"},
        {MN::G2P::encoder, "G2PEncoder"},
        {MN::G2P::encoderFile, "G2PEncoder.mlmodelc"},
        {MN::G2P::decoder, "G2PDecoder"},
        {MN::G2P::decoderFile, "G2PDecoder.mlmodelc"},
        {MN::G2P::vocabulary, "g2p_vocab"},
        {MN::G2P::vocabularyFile, "g2p_vocab.json"},
        {MN::Sortformer::defaultBundle, "SortformerV2.mlmodelc"},
        {MN::TTS::defaultBundle, "kokoro_21_15s.mlmodelc"},
    };
    // A string_view compared with a C string compares the characters, not the addresses.
    for (const Row& row : rows) EXPECT_EQ(row.value, row.expected);
}

TEST(ModelNames, RequiredSets) {
    struct Row {
        const char* set;
        // A reference, not a copy: the functions return sets that live on after the call, so the
        // rows can point at them.
        const Names& actual;
        Names expected;
    };
    // The sets are compared whole, so a missing name and an extra one both fail. They do not hold
    // bundles alone: the streaming set includes "vocab.json", the full Qwen3 set takes its
    // embeddings from a ".bin" file, and PocketTTS needs "constants_bin", which has no extension.
    const std::vector<Row> rows{
        {"ASR", MN::ASR::requiredModels(),
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {"CTC", MN::CTC::requiredModels(), {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {"VAD", MN::VAD::requiredModels(), {"silero-vad-unified-256ms-v6.0.0.mlmodelc"}},
        {"ParakeetEOU", MN::ParakeetEOU::requiredModels(),
         {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
        {"Diarizer", MN::Diarizer::requiredModels(), {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {"OfflineDiarizer", MN::OfflineDiarizer::requiredModels(),
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"}},
        {"Qwen3ASR", MN::Qwen3ASR::requiredModels(),
         {"qwen3_asr_audio_encoder.mlmodelc", "qwen3_asr_embedding.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc"}},
        {"Qwen3ASR full", MN::Qwen3ASR::requiredModelsFull(),
         {"qwen3_asr_audio_encoder.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc", "qwen3_asr_embeddings.bin"}},
        {"PocketTTS", MN::PocketTTS::requiredModels(),
         {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc", "mimi_decoder_v2.mlmodelc",
          "constants_bin"}},
        {"PocketTTS cloning", MN::PocketTTS::voiceCloningModels(), {"mimi_encoder.mlmodelc"}},
        {"G2P", MN::G2P::requiredModels(), {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {"Sortformer", MN::Sortformer::requiredModels(),
         {"SortformerV2.mlmodelc", "SortformerNvidiaLowV2.mlmodelc", "SortformerNvidiaHighV2.mlmodelc"}},
        {"TTS", MN::TTS::requiredModels(), {"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"}},
    };
    for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.set;
}

TEST(ModelNames, RequiredNamesPerRepository) {
    // The two voice bundles together with the three files for G2P: 2 + 3 = 5 names.
    const Names kokoroAll{"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc", "G2PEncoder.mlmodelc",
                          "G2PDecoder.mlmodelc", "g2p_vocab.json"};
    struct Row {
        Repo repo;
        std::optional<std::string_view> variant;
        Names expected;
    };
    // What a variant means depends on the repository. The diarizer reacts to the exact text
    // "offline" and treats anything else as no variant. Kokoro replaces its two voice bundles with
    // the given file and keeps the three G2P files. Sortformer requires just the given file. The
    // other repositories with a variant in this table ignore it.
    const std::vector<Row> rows{
        {Repo::vad, std::nullopt, MN::VAD::requiredModels()},
        {Repo::vad, "offline", MN::VAD::requiredModels()},
        {Repo::parakeet, std::nullopt, MN::ASR::requiredModels()},
        {Repo::parakeet, "anything at all", MN::ASR::requiredModels()},
        {Repo::parakeetV2, std::nullopt, MN::ASR::requiredModels()},
        {Repo::parakeetCtc110m, std::nullopt, MN::CTC::requiredModels()},
        {Repo::parakeetCtc06b, "x", MN::CTC::requiredModels()},
        {Repo::parakeetEou160, std::nullopt, MN::ParakeetEOU::requiredModels()},
        {Repo::parakeetEou320, std::nullopt, MN::ParakeetEOU::requiredModels()},
        {Repo::diarizer, std::nullopt, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer, "offline",
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"}},
        {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer, "offline ", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::kokoro, std::nullopt, kokoroAll},
        {Repo::kokoro, "kokoro_21_5s.mlmodelc",
         {"kokoro_21_5s.mlmodelc", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        // The variant is a file name taken as given.
        {Repo::kokoro, "custom.mlmodelc",
         {"custom.mlmodelc", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::sortformer, std::nullopt, MN::Sortformer::requiredModels()},
        {Repo::sortformer, "SortformerNvidiaLowV2.mlmodelc", {"SortformerNvidiaLowV2.mlmodelc"}},
        {Repo::sortformer, "whatever", {"whatever"}},
        {Repo::pocketTts, std::nullopt, MN::PocketTTS::requiredModels()},
        {Repo::qwen3Asr, std::nullopt, MN::Qwen3ASR::requiredModelsFull()},
        {Repo::qwen3AsrInt8, "f32", MN::Qwen3ASR::requiredModelsFull()},
    };
    // The variant is put into the failure text because several rows share a repository and would
    // otherwise look alike.
    for (const Row& row : rows) {
        EXPECT_EQ(MN::getRequiredModelNames(row.repo, row.variant), row.expected)
            << row.repo.rawValue() << " variant " << text(row.variant);
    }
    EXPECT_EQ(MN::getRequiredModelNames(Repo::kokoro).size(), 5u);
    // Naming one voice bundle drops the other: 1 + 3 = 4.
    EXPECT_EQ(MN::getRequiredModelNames(Repo::kokoro, "kokoro_21_5s.mlmodelc").size(), 4u);
    // The encoder for voice cloning is listed in voiceCloningModels() alone, so a normal setup
    // does not ask for it.
    EXPECT_FALSE(MN::getRequiredModelNames(Repo::pocketTts).count("mimi_encoder.mlmodelc"));
    // A caller that needs the vocabulary cannot learn of it from this set; its name comes from
    // MN::ASR::vocabulary().
    EXPECT_FALSE(MN::getRequiredModelNames(Repo::parakeet).count("parakeet_vocab.json"));
    // Every repository has something to require.
    for (Repo repo : Repo::allCases()) EXPECT_FALSE(MN::getRequiredModelNames(repo).empty()) << repo.rawValue();
}

// The repository passed in does not change the answer, not even for the CTC repositories, whose
// own vocabulary constant is "vocab.json".
TEST(ModelNames, RecognitionVocabularyIsTheSameForEveryRepository) {
    for (Repo repo : Repo::allCases()) EXPECT_EQ(MN::ASR::vocabulary(repo), "parakeet_vocab.json");
}

TEST(ModelNames, SortformerVariants) {
    using V = MN::Sortformer::Variant;
    struct Row {
        V variant;
        const char* name;
        // Kept as a reference because the test compares addresses. A copy would have equal values
        // but fail the identity check below.
        const SortformerConfig& preset;
    };
    const std::vector<Row> rows{
        {V::default_, "SortformerV2", SortformerConfig::defaultConfig()},
        {V::nvidiaLowLatency, "SortformerNvidiaLowV2", SortformerConfig::nvidiaLowLatency()},
        {V::nvidiaHighLatency, "SortformerNvidiaHighV2", SortformerConfig::nvidiaHighLatency()},
    };
    // Fatal for the same reason as in the repository table: the loop reads both lists by index.
    ASSERT_EQ(V::allCases().size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(V::allCases()[i], row.variant);
        EXPECT_EQ(row.variant.name(), row.name);
        EXPECT_EQ(row.variant.fileName(), std::string(row.name) + ".mlmodelc");
        EXPECT_EQ(MN::Sortformer::bundle(row.variant), row.variant.fileName());
        // The same preset object, built once.
        EXPECT_EQ(&row.variant.defaultConfiguration(), &row.preset);
        // The way back, from a configuration to its file. It works because the three presets
        // differ in the compared quantities; a new preset that matched an existing one in these
        // could not be told apart.
        EXPECT_EQ(MN::Sortformer::bundle(row.preset), row.variant.fileName());
    }
    EXPECT_EQ(MN::Sortformer::defaultVariant, V::default_);
    std::unordered_set<V> distinct(V::allCases().begin(), V::allCases().end());
    // Distinct as hash keys too, so variants can be used in unordered containers.
    EXPECT_EQ(distinct.size(), 3u);
}

TEST(ModelNames, SortformerBundleFollowsTheComparedQuantitiesOnly) {
    // Has to be a copy, since the presets are shared objects and a change to one would carry over
    // into other tests.
    SortformerConfig tweaked = SortformerConfig::defaultConfig();
    // None of these four settings takes part in choosing the bundle, so even changed together they
    // must leave the match as it was.
    tweaked.spkcacheUpdatePeriod = 20;
    tweaked.silenceThreshold = 0.9f;
    tweaked.debugMode = true;
    tweaked.spkcacheSilFramesPerSpk = 5;
    EXPECT_EQ(MN::Sortformer::bundle(tweaked), "SortformerV2.mlmodelc");

    // Another split of the same window still matches.
    SortformerConfig resplit = SortformerConfig::nvidiaLowLatency();
    // The two lengths are changed together so that their sum, 4 + 9 = 13, still describes the same
    // window. How the window is divided between them does not matter.
    resplit.chunkLen = 4;
    resplit.chunkRightContext = 9;
    EXPECT_EQ(MN::Sortformer::bundle(resplit), "SortformerNvidiaLowV2.mlmodelc");
    EXPECT_TRUE(MN::Sortformer::Variant(MN::Sortformer::Variant::nvidiaLowLatency).isCompatible(resplit));
    // Being compatible with one variant must not mean being compatible with another, or the first
    // match would decide by order.
    EXPECT_FALSE(MN::Sortformer::Variant(MN::Sortformer::Variant::default_).isCompatible(resplit));

    struct Row {
        const char* what;
        SortformerConfig config;
    };
    // Three configurations, each one step away from a preset: a different window, a different
    // queue length and a different cache length. One differing quantity has to be enough to lose
    // the match.
    SortformerConfig window = SortformerConfig::defaultConfig();
    window.chunkRightContext = 8;
    SortformerConfig fifo = SortformerConfig::defaultConfig();
    fifo.fifoLen = 41;
    SortformerConfig cache = SortformerConfig::nvidiaHighLatency();
    cache.spkcacheLen = 200;
    // No match gives an empty optional. There is no fallback to the default bundle, so a caller
    // has to handle a configuration that no bundle fits.
    for (const Row& row : {Row{"window", window}, Row{"fifo", fifo}, Row{"cache", cache}}) {
        EXPECT_FALSE(MN::Sortformer::bundle(row.config).has_value()) << row.what;
    }
}

TEST(ModelNames, KokoroVariants) {
    using V = MN::TTS::Variant;
    ASSERT_EQ(V::allCases().size(), 2u);
    EXPECT_EQ(V::allCases()[0], V::fiveSecond);
    EXPECT_EQ(V::allCases()[1], V::fifteenSecond);
    // The enumerator is wrapped in V to reach the member functions. The seconds here and the
    // number in the file name belong together: 5 goes with "kokoro_21_5s" and 15 with
    // "kokoro_21_15s".
    EXPECT_EQ(V(V::fiveSecond).maxDurationSeconds(), 5);
    EXPECT_EQ(V(V::fifteenSecond).maxDurationSeconds(), 15);
    EXPECT_EQ(V(V::fiveSecond).fileName(), "kokoro_21_5s.mlmodelc");
    EXPECT_EQ(V(V::fifteenSecond).fileName(), "kokoro_21_15s.mlmodelc");
    for (V v : V::allCases()) EXPECT_EQ(MN::TTS::bundle(v), v.fileName());
    EXPECT_EQ(MN::TTS::defaultVariant, V::fifteenSecond);
    // Ties the default variant to the constant for the default file, so that changing one without
    // the other fails.
    EXPECT_EQ(MN::TTS::bundle(MN::TTS::defaultVariant), MN::TTS::defaultBundle);
}

TEST(ModelNames, SetsAreBuiltOnceAcrossThreads) {
    // Sized before the threads start. Each thread writes its own element and the vector does not
    // grow, so no lock is needed.
    std::vector<const Names*> seen(8);
    {
        // The inner block is what waits: a jthread joins in its destructor, so all eight writes
        // are done before the loop below reads them.
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < seen.size(); ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads run.
            threads.emplace_back([&seen, i] { seen[i] = &MN::OfflineDiarizer::requiredModels(); });
        }
    }
    // Compares addresses, not contents. Two threads that each built their own equal set would fail
    // here.
    for (const Names* set : seen) EXPECT_EQ(set, seen[0]);
    // The shared set must also be complete, with its four names, and not just be the same object.
    EXPECT_EQ(seen[0]->size(), 4u);
}

}  // namespace
