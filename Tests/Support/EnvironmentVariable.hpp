#pragma once
// One variable of the process environment set for a test and put back after it: programs and
// libraries the test starts (an X server's display, Qt's platform) read the real environment,
// and the next test of the same process must find it as it was.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace testsupport {

/// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class EnvironmentVariable {
public:
    EnvironmentVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        apply(value);
    }
    ~EnvironmentVariable() { apply(previous_); }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            setenv(name_.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace testsupport
