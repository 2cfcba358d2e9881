/*
 * Keeps the current synthesis context in a thread-local variable that ContextScope swaps in and
 * later restores, and that the require functions read.
 */
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroSynthesisContext.hpp"

#include "Sonvale/TTS/TTSError.hpp"

namespace sonvale::KokoroSynthesizer {

namespace {
thread_local Context boundContext;
}  // namespace

const Context& currentContext() { return boundContext; }

ContextScope::ContextScope(Context context) : previous_(std::exchange(boundContext, std::move(context))) {}

// Writes the variable of the thread it runs on, so a scope must end on the thread that created it,
// and nested scopes in reverse order.
ContextScope::~ContextScope() { boundContext = std::move(previous_); }

KokoroModelCache& requireModelCache() {
    if (!boundContext.modelCache) {
        throw TTSError::processingFailed(
            "KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or withModelCache(_:operation:).");
    }
    // The reference does not extend the cache's life; it relies on the binding or another owner.
    return *boundContext.modelCache;
}

LexiconAssetManager& requireLexiconAssets() {
    if (!boundContext.lexiconAssets) {
        throw TTSError::processingFailed(
            "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
            "withLexiconAssets(_:operation:).");
    }
    return *boundContext.lexiconAssets;
}

}  // namespace sonvale::KokoroSynthesizer
