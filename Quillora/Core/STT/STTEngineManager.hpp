#pragma once
// Holds the application's one speech engine: loads it, and hands each recording to it.
//
// Engine calls are not serialised here: the recogniser itself queues its transcriptions
// behind the locks of its decoder states (AsrManager::transcribe). What this class guards is
// the engine's lifetime: a load (which unloads and replaces the engine) waits for the
// transcriptions under way and holds back new ones until it is done.

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>

#include "Quillora/Core/STT/STTEngine.hpp"

namespace quillora {

class STTEngineManager {
public:
    /// Makes the engine each loadEngine() loads.
    using EngineFactory = std::function<std::unique_ptr<STTEngine>()>;

    /// Loads the Parakeet TDT engine.
    STTEngineManager();
    /// Loads whatever `factory` makes (a fake in tests); an empty factory makes the Parakeet TDT engine.
    explicit STTEngineManager(EngineFactory factory);
    ~STTEngineManager();
    STTEngineManager(const STTEngineManager&) = delete;
    STTEngineManager& operator=(const STTEngineManager&) = delete;

    /// Unloads the engine held, if any, then makes and loads a new one. On success the new
    /// engine is held; on failure its error is rethrown unchanged and the previous (now
    /// unloaded) engine stays.
    void loadEngine(const STTModelConfig& config);

    /// The held engine's transcription, errors rethrown unchanged. Throws
    /// STTError::engineNotLoaded when no engine is held, without reading the audio.
    TranscriptionResult transcribe(const avf::PCMBuffer& audioBuffer, const std::optional<std::string>& language);

    /// Whether an engine is held, and its name.
    bool hasEngine() const;
    std::optional<std::string> currentEngineName() const;

private:
    EngineFactory factory_;
    // The engine's lifetime: held shared by every transcription for as long as the engine
    // works, exclusively by a load while it unloads and replaces the engine. Nothing that
    // must answer quickly waits on it.
    std::shared_mutex engineMutex_;
    // Guards the two fields below: changed with engineMutex_ held exclusively too, read by
    // hasEngine() and currentEngineName() without waiting for a running transcription.
    mutable std::mutex stateMutex_;
    std::unique_ptr<STTEngine> currentEngine_;
    std::optional<std::string> currentEngineName_;
};

}  // namespace quillora
