#pragma once
// Cooperative cancellation: long loops test a stop token once per step and end with
// CancellationError.

#include <stop_token>

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class CancellationError : public Error {
public:
    CancellationError() : Error("CancellationError()") {}
};

/// Throws CancellationError when a stop was requested on the token.
inline void checkCancellation(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError();
}

}  // namespace sonvale
