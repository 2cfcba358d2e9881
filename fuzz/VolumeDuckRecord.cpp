// The record a volume duck leaves on disk (the saved volume and the output device's name),
// read at the next launch. What reads must lie within the record's bounds and read back the
// same once written; the file reader must take exactly what the text reader takes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "Quillora/Core/Audio/VolumeDuckRecord.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quillora::VolumeDuckRecord;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = VolumeDuckRecord::parse(text);

    static const auto file = fuzzsupport::scratch() / "volume-duck.json";
    fuzzsupport::writeFile(file, text);
    std::string problem;
    fuzzsupport::require(VolumeDuckRecord::read(file, &problem) == record, "the file and the text read differently");
    if (!record) return 0;

    fuzzsupport::require(std::isfinite(record->savedVolume) && record->savedVolume >= 0 &&
                             record->savedVolume <= VolumeDuckRecord::loudestVolume,
                         "a volume out of bounds was taken");
    fuzzsupport::require(!record->deviceUID.empty() && record->deviceUID.size() <= VolumeDuckRecord::longestUID,
                         "a UID out of bounds was taken");
    for (unsigned char c : record->deviceUID) {
        fuzzsupport::require(c >= 0x20 && c != 0x7f, "a control character in the UID was taken");
    }
    fuzzsupport::require(VolumeDuckRecord::parse(record->serialized()) == record, "a record does not read back the same");
    return 0;
}
