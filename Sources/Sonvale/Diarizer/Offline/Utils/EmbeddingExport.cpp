/*
 * Serialises embeddings with their cluster numbers to JSON and puts the result at the destination
 * by way of a temporary file. The text is built completely before the disk is touched, then
 * written, synced and moved, so a failed write never replaces an existing export. File problems
 * are reported as export errors carrying the destination path.
 */
#include "Sonvale/Diarizer/Offline/Utils/EmbeddingExport.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "Platform/Net/TemporaryFile.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

namespace {

namespace fs = std::filesystem;

// JSON has no notation for NaN or infinity, so such values become null and the arrays keep their
// length and positions.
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
        // Embeddings beyond the end of the assignments get -1, so a shorter or empty list is
        // accepted.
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
    // The overload with an error code does not throw, so a folder that cannot be examined is
    // reported like a missing one.
    if (!fs::is_directory(folder, error)) throw failure(path, "folder " + folder.string() + " does not exist");
    // A temporary beside the destination, renamed into place once written whole; one that a
    // killed export left behind goes at the next export into that folder.
    std::optional<net::TemporaryFile> temporary;
    try {
        temporary.emplace(net::TemporaryFile::create(folder, "." + destination.filename().string() + ".partial-"));
    } catch (const fs::filesystem_error& created) {
        throw failure(path, created.code().message());
    }
    FILE* file = std::fopen(temporary->path().c_str(), "wb");
    if (!file) throw failure(path, std::strerror(errno));
    // The steps run in order and stop at the first failure: fwrite fills the stream buffer, fflush
    // passes it to the system, and fsync asks for it to reach the disk before the move.
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0 &&
                         ::fsync(::fileno(file)) == 0;
    // Saved now because fclose may overwrite errno.
    const int writeError = errno;
    // Closing comes first in the condition so that it also happens after a failed write. The
    // message then uses the saved write error, or the error from closing if the write had
    // succeeded.
    if (std::fclose(file) != 0 || !written) throw failure(path, std::strerror(written ? errno : writeError));
    try {
        temporary->moveTo(destination);
    } catch (const fs::filesystem_error& moved) {
        throw failure(path, moved.code().message());
    }
    static const AppLogger logger("OfflineDiarizer");
    logger.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

}  // namespace sonvale
