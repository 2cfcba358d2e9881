#pragma once
// Synthetic recognition models for tests: the four models of a Parakeet TDT folder as
// small programs of the model runtime, written as real bundles with the feature names the
// recogniser uses.
//
// How the programs pass information along:
// - Preprocessor: "mel" [1, 1, 1500] holds the first sample of every 160-sample hop (0
//   beyond "audio_length"); "mel_length" = ceil(audio_length / 160).
// - Encoder: frame f of "encoder" carries a frame code in element 0, the code being
//   round(1000 x mel[8 f]) (so round(1000 x the first sample of the frame's 1280)), and f
//   in element 1; every other element is 0. "encoder_length" = ceil(mel_length / 8).
//   audioForCodes() writes audio whose frames carry chosen codes.
// - Decoder (prediction network): echoes. "decoder"[0] is the token fed, "decoder"[1] the
//   number of runs since the LSTM state was zeroed (h_in[0] + 1), "decoder"[k] = k for the
//   rest; "h_out" = h_in + 1 and "c_out" = the token, in every element.
// - Joint: reads the frame code (encoder_step[0]) and the token fed to the decoder
//   (decoder_step[0]) and answers from a plan: first the scripted steps of that code, in
//   the order the joint is asked on it; then, for a code in `tokens`, that token when it
//   is not the token fed (so a run of frames with one code emits it once), else blank;
//   otherwise the fallback (blank, probability 1, bin 1).
//
//   testsupport::ScratchFolder scratch;
//   testsupport::asr::ParakeetFolderOptions options;
//   options.joint.tokens = {{5, {10}}, {6, {11}}};          // code 5 -> token 10, code 6 -> 11
//   auto folder = testsupport::asr::writeParakeetModelFolder(
//       testsupport::asr::defaultParakeetFolder(sonvale::AsrModelVersion::v3), options);
//   auto models = sonvale::AsrModels::load(folder);
//   auto audio = testsupport::asr::audioForCodes({{0, 3}, {5, 4}, {0, 2}, {6, 4}});

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonvale/ASR/AsrModelVersion.hpp"
#include "Tests/Support/FakeHub.hpp"

namespace testsupport::asr {

/// Program names in the model runtime's registry.
inline constexpr const char* preprocessorProgram = "test.asr.preprocessor";
inline constexpr const char* encoderProgram = "test.asr.encoder";
inline constexpr const char* decoderProgram = "test.asr.decoder";
inline constexpr const char* jointProgram = "test.asr.joint";

/// Registers the four programs (once per process; they stay registered).
void registerAsrPrograms();

/// Audio value whose frames carry a code: code / 1000.
inline constexpr double codeScale = 1000.0;

/// One planned answer of the joint network.
struct JointStep {
    int token = 0;
    float probability = 1.0f;
    int durationBin = 1;
};

struct JointOptions {
    int blankId = 8192;
    /// By frame code: answers in the order the joint is asked on that code (counted per
    /// loaded model).
    std::map<int, std::vector<JointStep>> script;
    /// By frame code: the token, emitted when it is not the token fed to the decoder.
    std::map<int, JointStep> tokens;
    /// For every other question; default {blankId, 1, 1}.
    std::optional<JointStep> fallback;
    /// Record every call (see jointCalls).
    bool trace = false;
};

enum class EncoderLayout {
    hiddenMajor,  // [1, 1024, T], the exported models' layout
    timeMajor,    // [1, T, 1024]
};

struct EncoderOptions {
    EncoderLayout layout = EncoderLayout::hiddenMajor;
    /// Also declare "audio_length" as an input: only the preprocessor's input has it.
    bool takesAudioLength = false;
};

struct DecoderOptions {
    /// Shape of the "decoder" output: [1, 640, 1] as exported, or [1, 1, 640].
    ml::Shape projectionShape{1, 640, 1};
    ml::MultiArrayDataType projectionType = ml::MultiArrayDataType::float32;
    /// Produce no "decoder" output at all.
    bool omitProjection = false;
};

/// Writes folder/"Preprocessor.mlmodelc" and friends; each returns the bundle path.
std::filesystem::path writePreprocessorBundle(const std::filesystem::path& folder);
std::filesystem::path writeEncoderBundle(const std::filesystem::path& folder, const EncoderOptions& options = {});
std::filesystem::path writeDecoderBundle(const std::filesystem::path& folder, const DecoderOptions& options = {});
std::filesystem::path writeJointBundle(const std::filesystem::path& folder, const JointOptions& options = {});

/// What the joint saw on one call (recorded with JointOptions::trace).
struct JointCall {
    int frameCode = 0;      // encoder_step[0]
    int frameInPass = 0;    // encoder_step[1]: the frame's index in its encoder output
    int fedToken = 0;       // decoder_step[0]
    int decoderRuns = 0;    // decoder_step[1]
    /// Sum of (i + 1) x value over all elements, read by logical index: equal for equal contents.
    double encoderChecksum = 0;
    double decoderChecksum = 0;
};
/// The calls of a traced joint model since it was loaded.
std::vector<JointCall> jointCalls(const ml::Model& joint);

/// A token vocabulary: id -> piece ("\u2581" starts a word).
using Vocabulary = std::map<long long, std::string>;
/// Pieces "\u2581w0" ... for ids 0 ... count - 1.
Vocabulary numberedVocabulary(int count);
/// Writes the vocabulary as "parakeet_vocab.json" (an object of decimal id -> piece).
std::filesystem::path writeVocabulary(const std::filesystem::path& folder, const Vocabulary& vocabulary);

struct ParakeetFolderOptions {
    sonvale::AsrModelVersion version = sonvale::AsrModelVersion::v3;
    /// The joint's plan; its blankId is set from the version.
    JointOptions joint;
    EncoderOptions encoder;
    DecoderOptions decoder;
    /// Default: numberedVocabulary(64).
    std::optional<Vocabulary> vocabulary;
};

/// Writes a complete model folder: the four bundles and "parakeet_vocab.json". Registers
/// the programs. Returns the folder.
std::filesystem::path writeParakeetModelFolder(const std::filesystem::path& folder,
                                               const ParakeetFolderOptions& options = {});
/// Puts the files of a complete model folder (as writeParakeetModelFolder makes it) into
/// the fake hub under the version's repository, so a download fetches them.
void publishParakeetRepository(testsupport::FakeHub& hub, const ParakeetFolderOptions& options = {});

/// Where the recogniser looks by default: $XDG_DATA_HOME/Sonvale/Models/<version folder>.
std::filesystem::path defaultParakeetFolder(sonvale::AsrModelVersion version);

/// A mono, non-interleaved float buffer holding the samples at the given rate.
avf::PCMBuffer monoBuffer(const std::vector<float>& samples, double sampleRate = 16000);

/// 16 kHz samples: for each (code, frames), that many 1280-sample frames carrying the code.
std::vector<float> audioForCodes(const std::vector<std::pair<int, int>>& codeRuns);

/// An encoder output of totalFrames frames (at least the codes' count) in either layout:
/// frame f holds its code (0 past the list) in element 0, f in element 1 and the pattern
/// f x 0.001 + k x 0.000001 in element k >= 2, so a misplaced value changes a checksum.
ml::MultiArray encoderOutputForCodes(const std::vector<int>& frameCodes,
                                     EncoderLayout layout = EncoderLayout::hiddenMajor, int totalFrames = 0);

}  // namespace testsupport::asr
