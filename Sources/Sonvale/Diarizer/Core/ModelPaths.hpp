#pragma once
// The locations of the two compiled models an online diarizer can be given from the
// caller's own files (see DiarizerModels::load with local models).

#include <filesystem>

namespace sonvale {

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;

    friend bool operator==(const ModelPaths&, const ModelPaths&) = default;
};

}  // namespace sonvale
