/*
 * Holds the Kokoro tables that cannot be compile-time constants, each built on first call and then
 * shared by reference for the rest of the process.
 */
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"

namespace sonvale {

// Position is meaning here: id 3 gives "af_heart". Inserting or removing a name shifts the ids
// after it, and even appending one changes the modulo in KokoroTtsManager::catalogueVoice, so id
// 54 would no longer wrap to "af_alloy".
const std::vector<std::string>& TtsConstants::availableVoices() {
    static const std::vector<std::string> voices = {
        "af_alloy",   "af_aoede",   "af_bella",    "af_heart",   "af_jessica", "af_kore",       "af_nicole",
        "af_nova",    "af_river",   "af_sarah",    "af_sky",     "am_adam",    "am_echo",       "am_eric",
        "am_fenrir",  "am_liam",    "am_michael",  "am_onyx",    "am_puck",    "am_santa",      "bf_alice",
        "bf_emma",    "bf_isabella", "bf_lily",    "bm_daniel",  "bm_fable",   "bm_george",     "bm_lewis",
        "ef_dora",    "em_alex",    "em_santa",    "ff_siwis",   "hf_alpha",   "hf_beta",       "hm_omega",
        "hm_psi",     "if_sara",    "im_nicola",   "jf_alpha",   "jf_gongitsune", "jf_nezumi",  "jf_tebukuro",
        "jm_kumo",    "pf_dora",    "pm_alex",     "pm_santa",   "zf_xiaobei", "zf_xiaoni",     "zf_xiaoxiao",
        "zf_xiaoyi",  "zm_yunjian", "zm_yunxi",    "zm_yunxia",  "zm_yunyang",
    };
    return voices;
}

const std::unordered_set<std::string>& TtsConstants::delimiterCharacters() {
    static const std::unordered_set<std::string> characters = {"(", ")", "[", "]", "{", "}"};
    return characters;
}

const text::RegularExpression& TtsConstants::whitespacePattern() {
    // The greedy plus takes a whole run as one match, so a space followed by a newline becomes one
    // space, not two.
    static const text::RegularExpression pattern(std::string_view("\\s+"));
    return pattern;
}

}  // namespace sonvale
