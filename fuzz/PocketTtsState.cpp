// The PocketTTS decoder's initial state as a repository ships it: "constants_bin/manifest.json"
// (shapes and byte counts of the state tensors), then the files of three of its states, read
// into the state the decoder starts from. A manifest it cannot use, or shapes its files do not
// cover, is a PocketTTSError; nothing is allocated beyond what the files hold.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonvale/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto repo = fuzzsupport::scratch() / "pocket-tts";
    auto parts = fuzzsupport::splitParts(data, size, 4);
    fuzzsupport::resetFolder(repo);
    fuzzsupport::writeFile(repo / "constants_bin" / "manifest.json", parts[0]);
    const char* names[] = {"conv0_prev", "attn0_cache", "attn0_offset"};
    for (int i = 0; i < 3; ++i) {
        if (!parts[i + 1].empty())
            fuzzsupport::writeFile(repo / "constants_bin" / "mimi_init_state" / (std::string(names[i]) + ".bin"),
                                   parts[i + 1]);
    }
    try {
        auto state = sonvale::PocketTtsSynthesizer::loadMimiInitialState(repo);
        std::int64_t values = 0;
        for (const auto& [name, tensor] : state.tensors) values += tensor.count();
        (void)values;
    } catch (const sonvale::PocketTTSError&) {
    } catch (const nlohmann::json::exception&) {
        // A manifest that is not JSON (or nests too deep) passes the parse error on.
    } catch (const std::system_error&) {
        // A state file the manifest names but the repository lacks.
    } catch (const ml::ModelError&) {
        // A shape no array can take.
    }
    return 0;
}
