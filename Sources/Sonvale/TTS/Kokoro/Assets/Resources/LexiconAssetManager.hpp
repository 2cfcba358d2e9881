#pragma once
// Makes sure the lexicon cache file is on disk before synthesis reads it. A failed fetch is
// only logged: it surfaces later as the missing-lexicon error when the lexicon is loaded.

#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

class LexiconAssetManager {
public:
    LexiconAssetManager();

    /// Fetches "us_lexicon_cache.json" when it is missing. Never throws.
    void ensureCoreAssets() const;

private:
    void ensureLexiconCache() const;

    AppLogger logger_;
};

}  // namespace sonvale
