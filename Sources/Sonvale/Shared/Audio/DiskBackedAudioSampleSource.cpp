#include "Sonvale/Shared/Audio/DiskBackedAudioSampleSource.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

void MappedFile::release(const std::byte* first, size_t count) const {
    if (!bytes_ || count == 0) return;
    // A read fault maps more than the page it touched: the neighbouring pages already cached
    // and, on file systems that cache in large blocks, the whole block of up to 2 MB (one
    // middle-level page-table entry), also pages before the stretch that an earlier copy had
    // released. So whole blocks go, every block up to the one where this stretch ends: that
    // last block stays mapped for the next copy, which usually goes on from there, and goes
    // once a copy ends beyond it. At most a block or two stays resident, whatever the length.
    constexpr uintptr_t blockSize = 2 * 1024 * 1024;
    static const uintptr_t pageSize = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t block = std::max(blockSize, pageSize);
    const uintptr_t base = reinterpret_cast<uintptr_t>(bytes_);
    const uintptr_t mappedEnd = base + ((size_ + pageSize - 1) & ~(pageSize - 1));
    const uintptr_t from = reinterpret_cast<uintptr_t>(first);
    const uintptr_t start = std::max(base, from & ~(block - 1));
    const uintptr_t end = std::min(mappedEnd, (from + count) & ~(block - 1));
    // A failure leaves the pages resident, which costs memory but never a sample.
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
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
    const std::byte* first = mappedData->bytes() + range.first * floatStride;
    const size_t bytes = size_t(range.length * floatStride);
    std::memcpy(destination + range.skip, first, bytes);
    mappedData->release(first, bytes);
}

void DiskBackedAudioSampleSource::cleanup() const {
    std::error_code ignored;
    std::filesystem::remove(fileURL, ignored);
}

}  // namespace sonvale
