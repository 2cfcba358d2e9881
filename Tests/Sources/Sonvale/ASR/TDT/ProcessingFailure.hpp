#pragma once
// The text of the ASRError.processingFailed an operation throws, for tables of expected
// failures; "no error" when it throws nothing.

#include <gtest/gtest.h>

#include <string>

#include "Sonvale/ASR/Core/ASRError.hpp"

namespace tdttest {

template <typename Operation>
std::string processingFailure(Operation operation) {
    try {
        operation();
    } catch (const sonvale::ASRError& error) {
        EXPECT_EQ(error.errorCase(), sonvale::ASRError::Case::processingFailed);
        return error.message();
    }
    return "no error";
}

}  // namespace tdttest
