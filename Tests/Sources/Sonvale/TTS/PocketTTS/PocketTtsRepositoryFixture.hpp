#pragma once
// A PocketTTS repository folder for tests: synthetic model bundles (echo programs) under the
// real bundle names and constant tables of the sizes the reader requires.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "SentencePieceFixtures.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace pockettest {

inline const std::string repoId = "Veyrant/pocket-tts-coreml";
inline const std::vector<std::string> synthesisBundles = {"cond_step.mlmodelc", "flowlm_step.mlmodelc",
                                                          "flow_decoder.mlmodelc", "mimi_decoder_v2.mlmodelc"};

/// Little-endian float32 bytes of the values.
inline std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    for (size_t index = 0; index < values.size(); ++index) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &values[index], sizeof bits);
        for (int byte = 0; byte < 4; ++byte) bytes[index * 4 + byte] = static_cast<char>((bits >> (8 * byte)) & 0xFF);
    }
    return bytes;
}

/// "constants_bin" with valid tables, a tiny tokenizer and the voice "alba" (every value of
/// row r is r).
inline void writeConstants(const std::filesystem::path& repo) {
    const auto folder = repo / "constants_bin";
    std::filesystem::create_directories(folder);
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
    };
    write("bos_emb.bin", floatBytes(std::vector<float>(32, 0.5f)));
    write("text_embed_table.bin", std::string(4001u * 1024u * 4u, '\0'));
    write("tokenizer.model", testsupport::modelFile({{"\u2581", -1.0f}, {"a", -1.0f}}));
    std::vector<float> prompt(125u * 1024u);
    for (size_t index = 0; index < prompt.size(); ++index) prompt[index] = static_cast<float>(index / 1024);
    write("alba_audio_prompt.bin", floatBytes(prompt));
}

/// A complete repository folder at `repo`: the four synthesis bundles and the constants.
inline void writeRepository(const std::filesystem::path& repo) {
    for (const auto& name : synthesisBundles) hubtest::writeBundle(repo, name);
    writeConstants(repo);
}

}  // namespace pockettest
