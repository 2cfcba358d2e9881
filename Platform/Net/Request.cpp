#include "Platform/Net/Request.hpp"

#include <strings.h>

#include "Platform/Net/Response.hpp"

namespace net {
namespace {

std::optional<std::string> findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                                      const std::string& name) {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
}

}  // namespace

void Request::setHeader(const std::string& name, const std::string& value) {
    for (auto& [key, existing] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            existing = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

std::optional<std::string> Request::header(const std::string& name) const { return findHeader(headers, name); }

std::optional<std::string> Response::header(const std::string& name) const { return findHeader(headers, name); }

}  // namespace net
