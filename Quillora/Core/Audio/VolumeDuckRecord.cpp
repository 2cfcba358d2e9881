#include "Quillora/Core/Audio/VolumeDuckRecord.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "Platform/Json/BoundedJson.hpp"

namespace quillora {
namespace {

// `what` and the system's words for `error` (an errno value taken before anything could change it).
std::string failure(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written == 0) errno = EIO;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::string VolumeDuckRecord::serialized() const {
    nlohmann::json object = {{"deviceUID", deviceUID}, {"savedVolume", static_cast<double>(savedVolume)}};
    // A UID read back by parse() is valid UTF-8; one that is not is written with
    // replacement characters instead of throwing.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<VolumeDuckRecord> VolumeDuckRecord::parse(std::string_view text) {
    if (text.size() > largestFile) return std::nullopt;
    auto value = boundedjson::tryParse(text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto volume = value->find("savedVolume");
    const auto uid = value->find("deviceUID");
    if (volume == value->end() || uid == value->end() || !volume->is_number() || !uid->is_string()) {
        return std::nullopt;
    }
    const double number = volume->get<double>();
    if (!std::isfinite(number) || number < 0 || number > static_cast<double>(loudestVolume)) return std::nullopt;
    VolumeDuckRecord record;
    record.savedVolume = static_cast<float>(number);
    record.deviceUID = uid->get<std::string>();
    if (record.deviceUID.empty() || record.deviceUID.size() > longestUID) return std::nullopt;
    // A control character (a NUL above all) would name another device, or none, once it
    // reaches the sound server as a C string.
    for (unsigned char c : record.deviceUID) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    return record;
}

std::optional<VolumeDuckRecord> VolumeDuckRecord::read(const std::filesystem::path& file, std::string* problem) {
    auto fail = [&](std::string why) -> std::optional<VolumeDuckRecord> {
        if (problem) *problem = std::move(why);
        return std::nullopt;
    };
    // Not blocking: a FIFO in the file's place would otherwise hold the launch until a
    // writer came.
    Descriptor input{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (input.fd < 0) {
        const int error = errno;
        return fail(error == ELOOP ? "it is a symbolic link" : failure("cannot open it", error));
    }
    struct stat info {};
    if (::fstat(input.fd, &info) != 0) {
        const int error = errno;
        return fail(failure("cannot read it", error));
    }
    if (!S_ISREG(info.st_mode)) return fail("it is not a regular file");
    if (info.st_size > static_cast<off_t>(largestFile)) {
        return fail("it is larger than " + std::to_string(largestFile) + " bytes");
    }
    // One byte more than the limit, should the file have grown since.
    std::string text(largestFile + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(input.fd, text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            return fail(failure("cannot read it", error));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > largestFile) return fail("it is larger than " + std::to_string(largestFile) + " bytes");
    text.resize(filled);
    auto record = parse(text);
    if (!record) return fail("it holds no saved volume and device");
    return record;
}

std::optional<std::string> VolumeDuckRecord::write(const std::filesystem::path& file) const {
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    const std::string text = serialized();
    {
        Descriptor output{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
        if (output.fd < 0) {
            const int error = errno;
            return failure("cannot create " + temporary.string(), error);
        }
        // Flushed before the rename: after a power loss the name must not point at a file
        // whose content never reached the disk.
        if (!writeAll(output.fd, text) || ::fsync(output.fd) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            return failure("cannot write " + temporary.string(), error);
        }
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failure("cannot rename " + temporary.string(), error);
    }
    // The rename itself reaches the disk with its folder.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    Descriptor directory{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (directory.fd >= 0) ::fsync(directory.fd);
    return std::nullopt;
}

}  // namespace quillora
