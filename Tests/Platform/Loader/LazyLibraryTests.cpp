/*
 * Checks binding functions by name out of a shared library, once against the C math library and
 * once against library and symbol names that do not exist. Each test constructs a library, binds
 * typed function pointers through it and then reads ok() and failure(), so errors gather in the
 * library object instead of stopping the test at the bind that met them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Loader/LazyLibrary.hpp"

namespace {

using Unary = double(double);

double identity(double value) { return value; }

TEST(LazyLibraryTest, BindsTheFunctionsOfALibraryThatIsThere) {
    loader::LazyLibrary library("libm.so.6");
    Unary* cosine = nullptr;
    Unary* squareRoot = nullptr;
    library.bind("cos", cosine);
    library.bind("sqrt", squareRoot);
    // Asserted, not expected, because the calls below would go through a null pointer if a bind
    // had missed.
    ASSERT_TRUE(library.ok()) << library.failure();
    ASSERT_NE(cosine, nullptr);
    ASSERT_NE(squareRoot, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_DOUBLE_EQ(squareRoot(6.25), 2.5);
}

TEST(LazyLibraryTest, SaysWhatIsMissing) {
    struct Case {
        const char* library;
        const char* symbol;
        const char* named;  // what the failure must name
    };
    for (const Case& c : {Case{"libquillora-absent.so.7", "cos", "libquillora-absent.so.7"},
                          Case{"libm.so.6", "quillora_absent_function", "quillora_absent_function"}}) {
        SCOPED_TRACE(std::string(c.library) + " " + c.symbol);
        loader::LazyLibrary library(c.library);
        // Starting from a real function shows that bind itself clears the pointer; starting from
        // null would pass even if bind did nothing.
        Unary* function = identity;  // a miss leaves it null
        library.bind(c.symbol, function);
        EXPECT_FALSE(library.ok());
        EXPECT_EQ(function, nullptr);
        EXPECT_NE(library.failure().find(c.named), std::string::npos) << library.failure();
    }
}

TEST(LazyLibraryTest, TheFirstFailureStaysTheOneReported) {
    loader::LazyLibrary library("libm.so.6");
    Unary* first = nullptr;
    Unary* second = nullptr;
    Unary* present = nullptr;
    library.bind("quillora_first_absent", first);
    library.bind("quillora_second_absent", second);
    library.bind("cos", present);
    EXPECT_NE(library.failure().find("quillora_first_absent"), std::string::npos) << library.failure();
    EXPECT_EQ(library.failure().find("quillora_second_absent"), std::string::npos) << library.failure();
    ASSERT_NE(present, nullptr);  // what is there is still bound
    EXPECT_DOUBLE_EQ(present(0.0), 1.0);
}

}  // namespace
