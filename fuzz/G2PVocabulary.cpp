// The grapheme-to-phoneme vocabulary ("g2p_vocab.json": grapheme_to_id, id_to_phoneme and the
// special ids) in a models folder of its own, loaded as the model does before its networks
// (which this folder lacks, so loading then fails as a missing model). A vocabulary it cannot
// use is a G2PModelError; a file that is no JSON passes the parse error on.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/G2P/G2PModel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto folder = fuzzsupport::scratch() / "g2p";
    fuzzsupport::writeFile(folder / "g2p_vocab.json", std::string(reinterpret_cast<const char*>(data), size));
    sonvale::G2PModel model(folder);
    try {
        model.loadIfNeeded();
    } catch (const sonvale::G2PModel::G2PModelError&) {
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
