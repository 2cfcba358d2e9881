/*
 * Opens a shared library at run time and looks up its symbols, keeping the first failure as text.
 */
#include "Platform/Loader/LazyLibrary.hpp"

#include <dlfcn.h>

namespace loader {

namespace {

std::string loaderReason(const char* fallback) {
    const char* reason = dlerror();
    return reason != nullptr ? reason : fallback;
}

}  // namespace

LazyLibrary::LazyLibrary(const char* sharedObjectName) {
    handle_ = dlopen(sharedObjectName, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) failure_ = loaderReason((std::string(sharedObjectName) + ": cannot be opened").c_str());
}

void* LazyLibrary::symbol(const char* name) {
    if (handle_ == nullptr) return nullptr;
    // Clears any older error, so that a reason read after dlsym belongs to this lookup.
    dlerror();
    void* address = dlsym(handle_, name);
    // A later missing symbol does not overwrite the first reason.
    if (address == nullptr && failure_.empty()) failure_ = loaderReason((std::string(name) + ": symbol not found").c_str());
    return address;
}

}  // namespace loader
