// Every operation the public opsets define is registered: the list of defined names
// (Fixtures/defined_operations.txt) against the registry, so an operation left out fails here.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "Platform/ML/MIL/Operation.hpp"

namespace ml::mil::testing {
namespace {

// Defined operations the interpreter does not run yet, each named so that the gap stays visible.
// Empty: every operation of the public opsets runs.
const std::set<std::string> notYetImplemented = {};

// name -> the opsets that define it ("ios15", ...).
std::map<std::string, std::set<std::string>> definedOperations() {
    std::ifstream file(std::filesystem::path(MIL_OPS_FIXTURES) / "defined_operations.txt");
    std::map<std::string, std::set<std::string>> defined;
    std::string text;
    while (std::getline(file, text)) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream line(text);
        std::string name, opset;
        line >> name;
        while (line >> opset) defined[name].insert(opset);
    }
    return defined;
}

TEST(MilOperationCoverage, EveryDefinedOperationIsRegistered) {
    const auto defined = definedOperations();
    ASSERT_EQ(defined.size(), 168u);
    const auto& registry = OperationRegistry::shared();
    std::map<std::string, std::pair<int, int>> perOpset;  // implemented, defined
    for (const auto& [name, opsets] : defined) {
        const bool registered = registry.contains(name);
        if (notYetImplemented.count(name)) {
            EXPECT_FALSE(registered) << name << " is registered now: take it off the list of operations not yet implemented";
        } else {
            EXPECT_TRUE(registered) << name << " is defined but not registered";
        }
        for (const auto& opset : opsets) {
            ++perOpset[opset].second;
            if (registered) ++perOpset[opset].first;
        }
    }
    for (const auto& name : notYetImplemented) EXPECT_TRUE(defined.count(name)) << name;
    for (const auto& [opset, counts] : perOpset)
        std::cout << opset << ": " << counts.first << " of " << counts.second << " operations implemented\n";
}

}  // namespace
}  // namespace ml::mil::testing
