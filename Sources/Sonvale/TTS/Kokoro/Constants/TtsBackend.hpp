#pragma once
// The engine's two speech-synthesis back ends. Nothing in the engine takes or returns it;
// it is offered to callers that choose between the two managers.

namespace sonvale {

enum class TtsBackend { kokoro, pocketTts };

}  // namespace sonvale
