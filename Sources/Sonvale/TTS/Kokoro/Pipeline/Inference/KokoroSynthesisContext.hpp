#pragma once
// The synthesis context: the model cache, the lexicon asset manager and the custom lexicon
// that every Kokoro synthesis operation reads instead of taking them as arguments. A binding
// lasts for one operation on the calling thread; a nested binding hides the outer one until it
// ends. Work a bound operation starts on other threads carries the context over with a
// `ContextScope` of `currentContext()`, so it sees the same values.

#include <memory>
#include <utility>

namespace sonvale {

class KokoroModelCache;
class LexiconAssetManager;
class TtsCustomLexicon;

namespace KokoroSynthesizer {

struct Context {
    std::shared_ptr<KokoroModelCache> modelCache;
    std::shared_ptr<LexiconAssetManager> lexiconAssets;
    std::shared_ptr<const TtsCustomLexicon> customLexicon;
};

/// The values bound on this thread (all absent outside any binding).
const Context& currentContext();

/// Binds a whole context on this thread for the scope's lifetime, restoring the previous one.
class ContextScope {
public:
    explicit ContextScope(Context context);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    Context previous_;
};

namespace detail {
template <class Operation>
auto runBound(Context context, Operation&& operation) {
    ContextScope scope(std::move(context));
    return std::forward<Operation>(operation)();
}
}  // namespace detail

template <class Operation>
auto withModelCache(std::shared_ptr<KokoroModelCache> cache, Operation&& operation) {
    Context context = currentContext();
    context.modelCache = std::move(cache);
    return detail::runBound(std::move(context), std::forward<Operation>(operation));
}

template <class Operation>
auto withLexiconAssets(std::shared_ptr<LexiconAssetManager> assets, Operation&& operation) {
    Context context = currentContext();
    context.lexiconAssets = std::move(assets);
    return detail::runBound(std::move(context), std::forward<Operation>(operation));
}

/// Binding an absent lexicon is valid: it hides an outer one.
template <class Operation>
auto withCustomLexicon(std::shared_ptr<const TtsCustomLexicon> lexicon, Operation&& operation) {
    Context context = currentContext();
    context.customLexicon = std::move(lexicon);
    return detail::runBound(std::move(context), std::forward<Operation>(operation));
}

/// The bound model cache; TTSError.processingFailed when none is bound.
KokoroModelCache& requireModelCache();
/// The bound lexicon asset manager; TTSError.processingFailed when none is bound.
LexiconAssetManager& requireLexiconAssets();

}  // namespace KokoroSynthesizer
}  // namespace sonvale
