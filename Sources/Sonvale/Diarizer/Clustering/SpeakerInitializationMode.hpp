#pragma once
// How SpeakerManager::initializeKnownSpeakers treats a given speaker whose id is already
// stored: empty the database first (reset), absorb it (merge), replace the stored one
// (overwrite) or keep the stored one (skip).

namespace sonvale {

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

}  // namespace sonvale
