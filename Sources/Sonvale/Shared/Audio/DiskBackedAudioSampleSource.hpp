#pragma once
// A sample source over a temporary file of raw 32-bit floats (native byte order, one channel,
// no header), mapped read-only. Copies share the mapping. The source never deletes its file
// by itself: whoever holds it calls cleanup() after the last read.
//
// Long audio is read once, chunk by chunk: every copy releases the pages behind it, so an
// hour of audio does not stay resident behind the chunk being transcribed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "Sonvale/Shared/Audio/StreamingAudioSampleSource.hpp"

namespace sonvale {

/// A file mapped read-only into memory for as long as any holder keeps it.
class MappedFile {
public:
    /// Maps the whole file. Throws sonvale::Error when it cannot be opened or mapped. An empty
    /// file gives an empty mapping.
    static std::shared_ptr<const MappedFile> map(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::byte* bytes() const { return bytes_; }
    size_t size() const { return size_; }
    /// Drops the pages up to the end of bytes [first, first + count) from this process's
    /// resident memory, in whole 2 MB blocks from the one holding `first` to the one before
    /// the block where the stretch ends. The data stays in the file: a later read pages it in
    /// again.
    void release(const std::byte* first, size_t count) const;

private:
    MappedFile(const std::byte* bytes, size_t size) : bytes_(bytes), size_(size) {}
    const std::byte* bytes_;
    size_t size_;
};

struct DiskBackedAudioSampleSource final : StreamingAudioSampleSource {
    DiskBackedAudioSampleSource(std::shared_ptr<const MappedFile> mappedData, std::filesystem::path fileURL);

    int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* destination, int64_t offset, int64_t count) const override;

    /// Deletes the file, ignoring any failure. Reads through this source (and its copies) keep
    /// working on the mapping until the last copy is gone.
    void cleanup() const;

    std::shared_ptr<const MappedFile> mappedData;
    int64_t floatStride = 4;  // bytes of one sample
    std::filesystem::path fileURL;

private:
    int64_t sampleCount_;  // mapped bytes / 4
};

}  // namespace sonvale
