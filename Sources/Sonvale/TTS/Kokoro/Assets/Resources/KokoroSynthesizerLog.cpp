/*
 * Hands out one logger, built on the first call and shared afterwards.
 */
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroSynthesizerLog.hpp"

namespace sonvale::KokoroSynthesizer {

const AppLogger& logger() {
    static const AppLogger instance("KokoroSynthesizer");
    return instance;
}

}  // namespace sonvale::KokoroSynthesizer
