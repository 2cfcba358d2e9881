// Audio files in any container the audio layer opens (WAV, FLAC, Ogg, AIFF, CAF), read and
// converted to 16 kHz mono samples as the recognisers take them. An unreadable file is an
// error; memory stays bounded by what the file really holds.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "FuzzSupport.hpp"
#include "Sonvale/Shared/Audio/AudioConverter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto file = fuzzsupport::scratch() / "audio" / "input.wav";
    fuzzsupport::writeFile(file, std::string(reinterpret_cast<const char*>(data), size));
    try {
        sonvale::AudioConverter converter;
        // A float file may hold any value, NaN included: only the reading is checked here.
        (void)converter.resampleAudioFile(file);
    } catch (const std::exception&) {
    }
    return 0;
}
