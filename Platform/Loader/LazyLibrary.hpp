#pragma once
// A system library opened on its first use instead of when the process starts. The dynamic
// loader maps and relocates a linked library and everything it links before main() runs,
// whether the process ever calls it or not: the HTTP client alone drags in TLS, Kerberos,
// LDAP and SSH libraries, a tenth of the application's start. Opened here, such a library
// costs only the processes and the moments that use it.
//
//   struct Functions { decltype(&curl_easy_init) easy_init = nullptr; };
//   Functions f;
//   loader::LazyLibrary library("libcurl.so.4");
//   library.bind("curl_easy_init", f.easy_init);
//   if (!library.ok()) report(library.failure());

#include <string>

namespace loader {

class LazyLibrary {
public:
    /// Opens the library by its shared-object name (its major version), symbols resolved now
    /// and kept to itself. A library that cannot be opened leaves `failure()` saying why.
    explicit LazyLibrary(const char* sharedObjectName);

    /// Resolves `name` into `function`; a missing symbol leaves it null and sets `failure()`.
    template <typename Function>
    void bind(const char* name, Function*& function) {
        function = reinterpret_cast<Function*>(symbol(name));
    }

    bool ok() const { return failure_.empty(); }
    /// The loader's reason for the first thing that failed, empty when nothing did.
    const std::string& failure() const { return failure_; }

private:
    void* symbol(const char* name);

    // The library stays open for the rest of the process: the functions bound from it are
    // kept in tables that live as long.
    void* handle_ = nullptr;
    std::string failure_;
};

}  // namespace loader
