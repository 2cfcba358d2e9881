#include "Quillora/Core/STT/ModelLoadProgress.hpp"

#include <algorithm>
#include <utility>

namespace quillora {

namespace {

using sonvale::DownloadUtils;

/// Files fetched fill the start up to here, once files are fetched; model loads fill the rest.
constexpr double downloadShare = 0.5;
/// The highest fraction before finish(): shown as 99 %. A loader's retry loads its models
/// again, so counting model loads alone could reach 1 before the end.
constexpr double beforeTheEnd = 0.99;

}  // namespace

ModelLoadProgress::ModelLoadProgress(Handler handler, std::size_t modelsPerStage)
    : handler_(std::move(handler)), modelsPerStage_(modelsPerStage) {}

DownloadUtils::ProgressHandler ModelLoadProgress::downloadStage() {
    if (!handler_) return {};
    return [this](const DownloadUtils::DownloadProgress& progress) { take(progress, false); };
}

DownloadUtils::ProgressHandler ModelLoadProgress::loadStage() {
    if (!handler_) return {};
    return [this](const DownloadUtils::DownloadProgress& progress) { take(progress, true); };
}

void ModelLoadProgress::finish() {
    if (!handler_) return;
    reported_ = 1.0;
    handler_(1.0, false);
}

void ModelLoadProgress::take(const DownloadUtils::DownloadProgress& progress, bool inLoadStage) {
    // A download stage that reports anything loads every model once before the load stage
    // loads them again; one that finds the models in place returns without a report.
    if (!inLoadStage) downloadStageRan_ = true;
    const std::size_t models = (downloadStageRan_ ? 2 : 1) * modelsPerStage_;
    const auto loadedShare = [&] {
        const double share = models == 0 ? 1.0 : static_cast<double>(modelsBegun_) / static_cast<double>(models);
        return filesShare_ + (1.0 - filesShare_) * std::min(share, 1.0);
    };
    using Kind = DownloadUtils::DownloadPhase::Kind;
    switch (progress.phase.kind) {
        case Kind::listing:
            // A repository download begins: from here on the files take their half.
            filesShare_ = downloadShare;
            report(0, true);
            break;
        case Kind::downloading:
            // A loader run that finds every file in place says "downloading, 0 of 0 files" at
            // half way: nothing arrives, and its models come next. Without any download in
            // this start there is no half to skip: the loads climb from 0.
            if (progress.phase.totalFiles == 0) {
                report(filesShare_, false);
            } else {
                filesShare_ = downloadShare;
                report(std::min(progress.fractionCompleted, filesShare_), true);
            }
            break;
        case Kind::compiling:
            // A model's name: it begins to load. No name: the run's models are all loaded.
            report(loadedShare(), false);
            if (!progress.phase.modelName.empty()) ++modelsBegun_;
            break;
    }
}

void ModelLoadProgress::report(double fraction, bool downloading) {
    // Also a fraction that is no number (a size never learnt) keeps the last one.
    if (!(fraction > reported_)) fraction = reported_;
    fraction = std::min(fraction, beforeTheEnd);
    reported_ = fraction;
    handler_(fraction, downloading);
}

}  // namespace quillora
