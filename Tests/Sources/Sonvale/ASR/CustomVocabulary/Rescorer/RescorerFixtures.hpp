#pragma once
// Small fixtures for the rescorer: a character-level CTC tokenizer written into a scratch
// folder, token timings of a recognised transcript, and log-probabilities of the audio in
// which the words that were really spoken are planted frame by frame, so the right
// replacement is known.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <memory>
#include <string>
#include <algorithm>
#include <utility>
#include <vector>

#include "Sonvale/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonvale/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonvale/ASR/CustomVocabulary/CtcTokenizer.hpp"
#include "Sonvale/ASR/TokenTiming.hpp"
#include "Platform/Log/OsLog.hpp"
#include "Sonvale/ASR/CustomVocabulary/BKTree/BKTree.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace rescorertest {

inline constexpr double frameSeconds = 0.08;

/// Pieces of the test tokenizer, in id order: the boundary mark, then single characters.
inline const std::vector<std::string>& pieces() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> all{"<unk>", "\xE2\x96\x81"};
        for (char c = 'a'; c <= 'z'; ++c) all.emplace_back(1, c);
        for (const char* extra : {"'", "-", ",", ".", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"})
            all.emplace_back(extra);
        return all;
    }();
    return list;
}

/// Blank id of the planted matrices: one past the last piece.
inline std::int64_t blankId() { return static_cast<std::int64_t>(pieces().size()); }

/// Writes a lower-casing, character-level tokenizer into `folder`.
inline void writeTokenizer(const testsupport::ScratchFolder& folder, const std::string& sub = "ctc") {
    std::string vocab;
    for (const auto& piece : pieces()) vocab += (vocab.empty() ? "" : ",") + std::string("[\"") + piece + "\", -1.0]";
    folder.write(sub + "/tokenizer.json",
                 R"({"normalizer": {"type": "Lowercase"},
                     "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true},
                     "model": {"type": "Unigram", "unk_id": 0, "vocab": [)" +
                     vocab + "]}}");
    folder.write(sub + "/tokenizer_config.json", "{}");
}

/// A recognised word with its start and end frame (end exclusive).
struct TimedWord {
    std::string text;
    int startFrame;
    int endFrame;
};

/// One token per word, " " + text, timed in frames of `frameSeconds`.
inline std::vector<sonvale::TokenTiming> tokenTimings(const std::vector<TimedWord>& words) {
    std::vector<sonvale::TokenTiming> timings;
    for (const auto& word : words) {
        sonvale::TokenTiming timing;
        timing.token = " " + word.text;
        timing.startTime = word.startFrame * frameSeconds;
        timing.endTime = word.endFrame * frameSeconds;
        timings.push_back(timing);
    }
    return timings;
}

/// Frames in which `spoken` is said: from `startFrame` on, every token of each spoken text
/// gets one frame of its own at log-probability -0.05; every other entry is -20.
inline sonvale::CtcLogProbFrames plantedAudio(const sonvale::CtcTokenizer& tokenizer,
                                              const std::vector<std::pair<std::string, int>>& spoken, int frameCount) {
    const std::size_t width = static_cast<std::size_t>(blankId()) + 1;
    sonvale::CtcLogProbFrames frames(static_cast<std::size_t>(frameCount), std::vector<float>(width, -20.0F));
    for (auto& frame : frames) frame[static_cast<std::size_t>(blankId())] = -0.05F;
    for (const auto& [text, startFrame] : spoken) {
        int frame = startFrame;
        for (std::int64_t id : tokenizer.encode(text)) {
            auto& row = frames.at(static_cast<std::size_t>(frame++));
            row[static_cast<std::size_t>(blankId())] = -20.0F;
            row[static_cast<std::size_t>(id)] = -0.05F;
        }
    }
    return frames;
}

inline sonvale::CustomVocabularyTerm term(std::string text, std::vector<std::string> aliases = {},
                                          std::optional<std::vector<std::int64_t>> ctcTokenIds = std::nullopt) {
    return sonvale::CustomVocabularyTerm(std::move(text), std::nullopt,
                                         aliases.empty() ? std::nullopt : std::optional(std::move(aliases)),
                                         std::nullopt, std::move(ctcTokenIds));
}

inline sonvale::CustomVocabularyContext vocabulary(std::vector<sonvale::CustomVocabularyTerm> terms) {
    return sonvale::CustomVocabularyContext{std::move(terms), 0.5F, -12.0F, 0.52F, 0.54F, 3};
}

/// Gives every term the CTC token ids of its text, as the vocabulary loader does.
inline sonvale::CustomVocabularyContext withCtcTokens(const sonvale::CustomVocabularyContext& context,
                                                      const sonvale::CtcTokenizer& tokenizer) {
    auto result = context;
    result.terms.clear();
    for (const auto& t : context.terms)
        result.terms.emplace_back(t.text(), t.weight(), t.aliases(), std::nullopt, tokenizer.encode(t.text()));
    return result;
}

/// A recording and what the recogniser made of it: each spoken word's tokens are planted on
/// frames of their own (one silent frame between words, two at each end), and the words the
/// recogniser heard for it share those frames evenly.
struct Scene {
    std::string transcript;
    std::vector<sonvale::TokenTiming> timings;
    sonvale::CtcLogProbFrames logProbs;

    sonvale::VocabularyRescorer::RescoreRequest request(float minSimilarity = 0.5F, float cbw = 3.0F) const {
        return {.transcript = transcript,
                .tokenTimings = timings,
                .logProbs = logProbs,
                .frameDuration = frameSeconds,
                .cbw = cbw,
                .marginSeconds = 0.5,
                .minSimilarity = minSimilarity};
    }
};

/// Pairs of (spoken, recognised); the recognised text may be several words or empty.
inline Scene scene(const sonvale::CtcTokenizer& tokenizer,
                   const std::vector<std::pair<std::string, std::string>>& spokenAndRecognised) {
    Scene result;
    std::vector<std::pair<std::string, int>> planted;
    std::vector<TimedWord> words;
    int frame = 2;
    for (const auto& [spoken, recognised] : spokenAndRecognised) {
        const int length = std::max<int>(1, static_cast<int>(tokenizer.encode(spoken).size()));
        planted.emplace_back(spoken, frame);
        std::vector<std::string> heard;
        std::istringstream stream(recognised);
        for (std::string word; stream >> word;) heard.push_back(word);
        for (std::size_t i = 0; i < heard.size(); ++i) {
            const int n = static_cast<int>(heard.size());
            const int k = static_cast<int>(i);
            words.push_back({heard[i], frame + k * length / n, frame + (k + 1) * length / n});
            result.transcript += (result.transcript.empty() ? "" : " ") + heard[i];
        }
        frame += length + 1;
    }
    result.timings = tokenTimings(words);
    result.logProbs = plantedAudio(tokenizer, planted, frame + 2);
    return result;
}

/// Debug records of the rescorer's logger while alive.
class DebugCapture {
public:
    DebugCapture() { oslog::setSink(sink_); }
    ~DebugCapture() { oslog::setSink(nullptr); }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        for (const auto& record : sink_->records())
            if (record.category == "VocabularyRescorer" && record.type == oslog::LogType::debug)
                result.push_back(record.message);
        return result;
    }

private:
    std::shared_ptr<oslog::CapturingSink> sink_ = std::make_shared<oslog::CapturingSink>();
};

/// A scratch folder with the test tokenizer, loaded.
class RescorerTest : public ::testing::Test {
public:
    /// Which pass `rescorer` sets up.
    enum class Pass { termCentric, wordCentricTree, wordCentricScan };

protected:
    void SetUp() override {
        writeTokenizer(folder_);
        tokenizer_ = sonvale::CtcTokenizer::load(folder_ / "ctc");
    }

    /// A rescorer over `terms` (given the token ids of their texts): term-centric by default;
    /// word-centric over a BK-tree or, without one, over a scan of the vocabulary.
    sonvale::VocabularyRescorer rescorer(std::vector<sonvale::CustomVocabularyTerm> terms,
                                         Pass pass = Pass::termCentric) const {
        auto context = withCtcTokens(vocabulary(std::move(terms)), *tokenizer_);
        std::shared_ptr<const sonvale::BKTree> tree;
        if (pass == Pass::wordCentricTree) tree = std::make_shared<const sonvale::BKTree>(context.terms);
        return sonvale::VocabularyRescorer{.vocabulary = std::move(context),
                                           .ctcTokenizer = tokenizer_,
                                           .useBKTree = pass != Pass::termCentric,
                                           .bkTree = tree};
    }

    Scene scene(const std::vector<std::pair<std::string, std::string>>& spokenAndRecognised) const {
        return rescorertest::scene(*tokenizer_, spokenAndRecognised);
    }

    testsupport::ScratchFolder folder_;
    std::shared_ptr<const sonvale::CtcTokenizer> tokenizer_;
};

}  // namespace rescorertest
