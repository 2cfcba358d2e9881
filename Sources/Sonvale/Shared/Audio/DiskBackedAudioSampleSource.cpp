#include "Sonvale/Shared/Audio/DiskBackedAudioSampleSource.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

std::shared_ptr<const MappedFile> MappedFile::map(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw Error("Cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        const int error = errno;
        ::close(descriptor);
        throw Error("Cannot read the size of " + path.string() + ": " + std::strerror(error));
    }
    const size_t size = size_t(status.st_size);
    const std::byte* bytes = nullptr;
    if (size > 0) {
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
        if (mapped == MAP_FAILED) {
            const int error = errno;
            ::close(descriptor);
            throw Error("Cannot map " + path.string() + ": " + std::strerror(error));
        }
        bytes = static_cast<const std::byte*>(mapped);
    }
    // The mapping outlives the descriptor.
    ::close(descriptor);
    return std::shared_ptr<const MappedFile>(new MappedFile(bytes, size));
}

MappedFile::~MappedFile() {
    if (bytes_) ::munmap(const_cast<std::byte*>(bytes_), size_);
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const MappedFile> mappedData,
                                                         std::filesystem::path fileURL)
    : mappedData(std::move(mappedData)), fileURL(std::move(fileURL)) {
    sampleCount_ = this->mappedData ? int64_t(this->mappedData->size() / sizeof(float)) : 0;
}

void DiskBackedAudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
    const auto range = detail::sampleCopyRange(sampleCount_, offset, count);
    if (range.length == 0) return;
    std::memcpy(destination + range.skip, mappedData->bytes() + range.first * floatStride,
                size_t(range.length * floatStride));
}

void DiskBackedAudioSampleSource::cleanup() const {
    std::error_code ignored;
    std::filesystem::remove(fileURL, ignored);
}

}  // namespace sonvale
