#pragma once
// The root of every error the engine throws. Each component has one error class derived
// from it that holds its case as an enum class plus the case's payload; what() is the
// case's description text.

#include <exception>
#include <string>

namespace sonvale {

class Error : public std::exception {
public:
    explicit Error(std::string description) : description_(std::move(description)) {}
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const noexcept { return description_; }

private:
    std::string description_;
};

}  // namespace sonvale
