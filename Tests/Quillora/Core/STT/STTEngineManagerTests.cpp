/*
 * Drives an STTEngineManager whose factory hands out fake engines that share one EngineScript, so
 * a test sets answers and failures beforehand and reads the recorded calls back afterwards. Fakes
 * are numbered in the order they are made, so the current engine's name tells which one the
 * manager holds. Script fields are touched without the script's lock only while no other thread
 * runs; the overlapping test goes through waitFor and allowTranscriptions in between.
 */
#include "Quillora/Core/STT/STTEngineManager.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "Quillora/Core/STT/STTError.hpp"
#include "Tests/Quillora/Core/STT/FakeSTTEngine.hpp"

namespace quillora {
namespace {

using fakes::EngineScript;
using fakes::FakeSTTEngine;

avf::PCMBuffer samples(std::vector<float> values) {
    auto format = avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, 16000, 1, false);
    auto buffer = avf::PCMBuffer::make(*format, static_cast<uint32_t>(values.size()));
    buffer->setFrameLength(static_cast<uint32_t>(values.size()));
    std::copy(values.begin(), values.end(), buffer->floatChannelData()[0]);
    // Dereferencing gives an lvalue, so without std::move the return would ask for a copy of the
    // buffer.
    return std::move(*buffer);
}

TEST(STTEngineManagerTests, TranscribingWithoutAnEngineThrowsNotLoadedWithoutTouchingTheAudio) {
    auto script = std::make_shared<EngineScript>();
    STTEngineManager manager(FakeSTTEngine::factory(script));
    EXPECT_FALSE(manager.hasEngine());
    try {
        manager.transcribe(samples({0.1f, 0.2f}), "fr");
        FAIL() << "expected STTError";
    } catch (const STTError& error) {
        EXPECT_EQ(error.errorCase(), STTError::Case::engineNotLoaded);
        EXPECT_STREQ(error.what(), "STT engine is not loaded");
    }
    // Neither constructing the manager nor the refused call may run the factory.
    EXPECT_EQ(script->enginesMade, 0);
    EXPECT_TRUE(script->audio.empty());
}

TEST(STTEngineManagerTests, LoadedEngineTranscribesAndItsResultComesBackUnchanged) {
    auto script = std::make_shared<EngineScript>();
    // The empty second field means no failure; 0.75 differs from the fake's default of 0.9, so the
    // later check can't pass on a default answer.
    script->answers.push_back({"bonjour", {}, 0.75f});
    STTEngineManager manager(FakeSTTEngine::factory(script));
    manager.loadEngine(STTModelConfig::defaultConfig());
    EXPECT_TRUE(manager.hasEngine());
    EXPECT_EQ(manager.currentEngineName(), "Fake 1");

    TranscriptionResult result = manager.transcribe(samples({0.5f, -0.5f}), "fr");
    EXPECT_EQ(result.text, "bonjour");
    // The fake echoes the requested language and falls back to "en", so "fr" proves the manager
    // passed the request on.
    EXPECT_EQ(result.language, "fr");
    EXPECT_FLOAT_EQ(result.confidence, 0.75f);
    ASSERT_EQ(script->audio.size(), 1u);
    EXPECT_EQ(script->audio[0], (std::vector<float>{0.5f, -0.5f}));
}

TEST(STTEngineManagerTests, EngineErrorsPassUnchanged) {
    auto script = std::make_shared<EngineScript>();
    script->answers.push_back({"", std::string("decoder exploded")});
    STTEngineManager manager(FakeSTTEngine::factory(script));
    manager.loadEngine({});
    try {
        manager.transcribe(samples({0.0f}), std::nullopt);
        FAIL() << "expected the engine's error";
    } catch (const STTError&) {
        FAIL() << "the engine's error must not be wrapped";
    } catch (const sonvale::Error& error) {
        EXPECT_STREQ(error.what(), "decoder exploded");
    }
}

TEST(STTEngineManagerTests, SecondLoadUnloadsTheFirstEngineBeforeLoadingTheNew) {
    auto script = std::make_shared<EngineScript>();
    STTEngineManager manager(FakeSTTEngine::factory(script));
    manager.loadEngine({});
    manager.loadEngine({});
    EXPECT_EQ(script->enginesMade, 2);
    // Both fakes count into the same script, so these are totals over the two engines.
    EXPECT_EQ(script->unloads, 1);
    EXPECT_EQ(script->loads, 2);
    EXPECT_EQ(manager.currentEngineName(), "Fake 2");
}

TEST(STTEngineManagerTests, FailedReloadKeepsTheUnloadedFirstEngineAndEveryTranscriptionThrowsNotLoaded) {
    auto script = std::make_shared<EngineScript>();
    STTEngineManager manager(FakeSTTEngine::factory(script));
    manager.loadEngine({});
    // Set only after the first load has succeeded, so it hits the second engine alone.
    script->loadFailure = "Model download failed";
    EXPECT_THROW(manager.loadEngine({}), sonvale::Error);
    EXPECT_TRUE(manager.hasEngine());
    EXPECT_EQ(manager.currentEngineName(), "Fake 1");
    // The second attempt shows that the first refusal left the manager's state as it was.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            manager.transcribe(samples({0.1f}), std::nullopt);
            FAIL() << "expected STTError";
        } catch (const STTError& error) {
            EXPECT_EQ(error.errorCase(), STTError::Case::engineNotLoaded);
        }
    }
    // The fake checks that it is loaded before it records samples, so a refused call leaves no
    // trace here.
    EXPECT_TRUE(script->audio.empty());
}

TEST(STTEngineManagerTests, FirstLoadFailureLeavesNoEngine) {
    auto script = std::make_shared<EngineScript>();
    script->loadFailure = "no models";
    STTEngineManager manager(FakeSTTEngine::factory(script));
    try {
        manager.loadEngine({});
        FAIL() << "expected the load error";
    } catch (const sonvale::Error& error) {
        EXPECT_STREQ(error.what(), "no models");
    }
    EXPECT_FALSE(manager.hasEngine());
    EXPECT_THROW(manager.transcribe(samples({0.1f}), std::nullopt), STTError);
}

// Transcriptions are queued by the recogniser itself, not here: two handed over at once
// both reach the engine. A load waits for them before it unloads the engine, and the
// transcriptions it finds running keep the engine they started with.
TEST(STTEngineManagerTests, OverlappingTranscriptionsReachTheEngineAndAReloadWaitsForThem) {
    auto script = std::make_shared<EngineScript>();
    // Answers go out in the order the threads pass the gate, so either thread may get "first"; the
    // results are therefore compared as a set.
    script->answers = {{"first"}, {"second"}};
    STTEngineManager manager(FakeSTTEngine::factory(script));
    manager.loadEngine({});
    // With 0 permits each transcription stops at the gate; the default of -1 would let them run
    // through, and two might never be seen waiting together.
    script->transcriptionPermits = 0;

    std::string first;
    std::string second;
    std::thread one([&] { first = manager.transcribe(samples({0.1f}), std::nullopt).text; });
    std::thread two([&] { second = manager.transcribe(samples({0.2f}), std::nullopt).text; });
    // Both can wait at once only if the manager lets the second call in while the first is still
    // inside; otherwise this gives up after a minute.
    ASSERT_TRUE(script->waitFor([](const EngineScript& s) { return s.transcriptionsWaiting == 2; }));
    // The status of the engine stays readable while it works.
    EXPECT_TRUE(manager.hasEngine());
    EXPECT_EQ(manager.currentEngineName(), "Fake 1");

    std::thread reload([&] { manager.loadEngine({}); });
    // Raises the permits from 0 to 2; each transcription takes one on its way out, which leaves 0.
    script->allowTranscriptions(2);
    one.join();
    two.join();
    reload.join();
    EXPECT_EQ(script->maxRunning, 2);
    EXPECT_EQ((std::set<std::string>{first, second}), (std::set<std::string>{"first", "second"}));
    // One entry means one unload, and its value 0 means no transcription was inside the engine at
    // that moment.
    EXPECT_EQ(script->runningAtUnload, (std::vector<int>{0}));
    EXPECT_EQ(manager.currentEngineName(), "Fake 2");
}

}  // namespace
}  // namespace quillora
