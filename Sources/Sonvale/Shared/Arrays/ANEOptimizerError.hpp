#pragma once
// The errors of ANEOptimizer, in the platform's domain-and-code form: domain "ANEOptimizer";
// code -1 allocation, -2 a view beyond its source, -3 a conversion input that is not float32.

#include <string>

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class ANEOptimizerError : public Error {
public:
    static constexpr const char* errorDomain = "ANEOptimizer";

    ANEOptimizerError(int code, std::string description) : Error(std::move(description)), code_(code) {}

    const char* domain() const { return errorDomain; }
    int code() const { return code_; }

private:
    int code_;
};

}  // namespace sonvale
