// The offline diarizer's PLDA parameter file ("plda-parameters.json", psi as base64 float32):
// read into the psi vector, one finite value per projected dimension. A bad file is an
// OfflineDiarizationError or the JSON parser's error.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "FuzzSupport.hpp"
#include "Sonvale/Diarizer/Offline/Extraction/OfflineDiarizerModels.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto folder = fuzzsupport::scratch() / "plda";
    fuzzsupport::writeFile(folder / "plda-parameters.json", std::string(reinterpret_cast<const char*>(data), size));
    try {
        auto psi = sonvale::OfflineDiarizerModels::loadPldaPsi(folder);
        fuzzsupport::require(psi.size() == sonvale::OfflineDiarizerModels::pldaPsiLength,
                             "psi was read with another length than the projection's");
        for (double value : psi) fuzzsupport::require(std::isfinite(value), "psi holds a value that is not finite");
    } catch (const std::exception&) {
    }
    return 0;
}
