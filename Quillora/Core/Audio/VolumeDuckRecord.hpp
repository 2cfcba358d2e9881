#pragma once
// What a duck leaves on disk while the output volume is lowered: the volume to put back and
// the persistent name of the device it was taken from. A process that ends while ducked
// without a restore (a crash, SIGKILL, power loss, a logout that kills it) leaves the file
// behind, and its next launch puts the volume back from it.
//
// One small JSON object, {"deviceUID":"alsa_output.pci-0000_00_1f.3.analog-stereo",
// "savedVolume":0.800000011920929}: the volume as the double that the saved float is, so it
// reads back exactly. Members of other names are ignored.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

struct VolumeDuckRecord {
    float savedVolume = 0;   // the volume before the duck, 0 to loudestVolume
    std::string deviceUID;   // the output device's persistent name

    bool operator==(const VolumeDuckRecord&) const = default;

    /// The largest file read: a record is well under 100 bytes plus its UID.
    static constexpr std::size_t largestFile = 4096;
    /// The longest UID taken (in bytes); sound servers' device names are far shorter.
    static constexpr std::size_t longestUID = 1024;
    /// The loudest volume put back: far past what a mixer offers (PulseAudio's goes to
    /// 1.53), so a real volume is never refused, but a corrupted number cannot blast the
    /// speakers.
    static constexpr float loudestVolume = 4.0f;

    /// The stored text, ending in a line break.
    std::string serialized() const;
    /// The record a stored text holds; none when the text is no record: not a JSON object, a
    /// member missing or of another type, a volume that is not a number from 0 to
    /// loudestVolume, a UID that is empty, longer than longestUID or holds a control
    /// character, or more text than largestFile.
    static std::optional<VolumeDuckRecord> parse(std::string_view text);

    /// The record in `file`; none, with `problem` saying why, when it cannot be read (a
    /// symbolic link, not a regular file, larger than largestFile) or is no record.
    static std::optional<VolumeDuckRecord> read(const std::filesystem::path& file, std::string* problem);
    /// Replaces `file` with this record all at once (a temporary file beside it, flushed to
    /// the disk, renamed over it), so a crash or a power loss leaves the old file or the new
    /// one, never half of one. The problem in words when it could not; none when written.
    std::optional<std::string> write(const std::filesystem::path& file) const;
};

}  // namespace quillora
