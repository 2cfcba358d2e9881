#pragma once
// The log of every synthesis operation of the Kokoro back end (lexicon loading, voice data,
// chunk inference, the pipeline): the engine's default subsystem, category "KokoroSynthesizer".

#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale::KokoroSynthesizer {

const AppLogger& logger();

}  // namespace sonvale::KokoroSynthesizer
