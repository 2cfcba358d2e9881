#pragma once
// One start of the engine told as one climb from 0 to 1. The engine downloads its models
// (when the cache lacks them) and then loads them, and each of the two runs the model loader
// several times, once per model or pair of models. Every loader run reports a climb of its
// own: up to 0.5 over the files it fetches (or 0.5 at once when they are all there), on to 1
// over the models it loads. Passed on as they came, those reports fell from 100 % back to
// 50 % several times in one start, and a run that found its files in place said
// "downloading" while nothing arrived. Here the files fetched fill the first half of a start
// that downloads, every model load of the start takes one equal step of the rest (of the
// whole climb when nothing is downloaded, so a start from the cache begins at 0, not at
// 50 %), nothing ever goes back, and 1 comes once, from finish().

#include <cstddef>
#include <functional>

#include "Sonvale/DownloadUtils.hpp"

namespace quillora {

class ModelLoadProgress {
public:
    /// Receives how far the start is, 0 to 1 and never lower than before, and whether files
    /// are being fetched (else models are being loaded).
    using Handler = std::function<void(double fraction, bool downloading)>;

    /// `modelsPerStage`: how many models the download stage loads to prove them, and how
    /// many the load stage loads (the same models). An empty handler reports nothing.
    ModelLoadProgress(Handler handler, std::size_t modelsPerStage);

    /// The loader's reports of the download stage and of the load stage, in this order;
    /// empty without a handler. They use this object, which must outlive them, and are
    /// called on one thread at a time, as the loader calls them.
    sonvale::DownloadUtils::ProgressHandler downloadStage();
    sonvale::DownloadUtils::ProgressHandler loadStage();

    /// Everything is loaded: reports 1, as a load.
    void finish();

private:
    void take(const sonvale::DownloadUtils::DownloadProgress& progress, bool inLoadStage);
    void report(double fraction, bool downloading);

    Handler handler_;
    std::size_t modelsPerStage_;
    /// The download stage reported something, so it loads its models too.
    bool downloadStageRan_ = false;
    /// The part of the climb the fetched files take: none until a download begins, so a start
    /// from the cache climbs from 0 over its loads alone.
    double filesShare_ = 0;
    /// Model loads begun in this start; a loader's retry begins its models again.
    std::size_t modelsBegun_ = 0;
    double reported_ = 0;
};

}  // namespace quillora
