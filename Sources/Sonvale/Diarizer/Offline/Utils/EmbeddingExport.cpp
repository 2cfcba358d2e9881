#include "Sonvale/Diarizer/Offline/Utils/EmbeddingExport.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

namespace {

namespace fs = std::filesystem;

template <typename T>
nlohmann::ordered_json number(T value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

template <typename T>
nlohmann::ordered_json numbers(const std::vector<T>& values) {
    auto array = nlohmann::ordered_json::array();
    for (T value : values) array.push_back(number(value));
    return array;
}

OfflineDiarizationError failure(const std::string& path, const std::string& reason) {
    return OfflineDiarizationError::exportFailed(path + ": " + reason);
}

}  // namespace

std::string EmbeddingExport::encode(const std::vector<TimedEmbedding>& embeddings,
                                    const std::vector<std::int64_t>& assignments) {
    auto array = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        nlohmann::ordered_json item;
        item["chunkIndex"] = e.chunkIndex;
        item["speakerIndex"] = e.speakerIndex;
        item["startFrame"] = e.startFrame;
        item["endFrame"] = e.endFrame;
        item["startTime"] = number(e.startTime);
        item["endTime"] = number(e.endTime);
        item["embedding256"] = numbers(e.embedding256);
        item["rho128"] = numbers(e.rho128);
        item["cluster"] = i < assignments.size() ? assignments[i] : std::int64_t(-1);
        array.push_back(std::move(item));
    }
    return array.dump();
}

void EmbeddingExport::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                       const std::vector<std::int64_t>& assignments, const std::string& path) {
    const std::string text = encode(embeddings, assignments);
    const fs::path destination(path);
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    std::error_code error;
    if (!fs::is_directory(folder, error)) throw failure(path, "folder " + folder.string() + " does not exist");
    std::random_device random;
    const fs::path temporary =
        folder / ("." + destination.filename().string() + ".partial-" + std::to_string(random()));
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) throw failure(path, std::strerror(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0 &&
                         ::fsync(::fileno(file)) == 0;
    const int writeError = errno;
    if (std::fclose(file) != 0 || !written) {
        fs::remove(temporary, error);
        throw failure(path, std::strerror(written ? errno : writeError));
    }
    fs::rename(temporary, destination, error);
    if (error) {
        const std::string reason = error.message();
        fs::remove(temporary, error);
        throw failure(path, reason);
    }
    static const AppLogger logger("OfflineDiarizer");
    logger.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

}  // namespace sonvale
