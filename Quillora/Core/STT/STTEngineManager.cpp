/*
 * Replaces the engine in two steps. The slow part, from unloading to loading, runs under
 * engineMutex_ alone; the pointer and its name are then published together under stateMutex_, so
 * the status queries stay quick while a load runs.
 */
#include "Quillora/Core/STT/STTEngineManager.hpp"

#include <utility>

#include "Quillora/Core/STT/ParakeetSonvaleEngine.hpp"
#include "Quillora/Core/STT/STTError.hpp"

namespace quillora {

STTEngineManager::STTEngineManager() : STTEngineManager(EngineFactory{}) {}

STTEngineManager::STTEngineManager(EngineFactory factory) : factory_(std::move(factory)) {
    if (!factory_) factory_ = [] { return std::make_unique<ParakeetSonvaleEngine>(); };
}

STTEngineManager::~STTEngineManager() = default;

void STTEngineManager::loadEngine(const STTModelConfig& config) {
    std::unique_lock lifetime(engineMutex_);
    // currentEngine_ changes only with engineMutex_ held exclusively, so it can be read here unlocked.
    if (currentEngine_) currentEngine_->unload();
    // If making or loading throws, the new engine dies with this scope and the fields stay
    // untouched, so hasEngine() still answers true after a failed reload.
    std::unique_ptr<STTEngine> engine = factory_();
    engine->load(config);
    std::string name = engine->name();
    // Taken after engineMutex_, and the queries take only this one, so the two locks cannot
    // deadlock.
    std::lock_guard state(stateMutex_);
    currentEngine_ = std::move(engine);
    currentEngineName_ = std::move(name);
}

TranscriptionResult STTEngineManager::transcribe(const avf::PCMBuffer& audioBuffer,
                                                 const std::optional<std::string>& language) {
    std::shared_lock lifetime(engineMutex_);
    if (!currentEngine_) throw STTError::engineNotLoaded();
    return currentEngine_->transcribe(audioBuffer, language);
}

bool STTEngineManager::hasEngine() const {
    std::lock_guard state(stateMutex_);
    return currentEngine_ != nullptr;
}

std::optional<std::string> STTEngineManager::currentEngineName() const {
    std::lock_guard state(stateMutex_);
    return currentEngineName_;
}

}  // namespace quillora
