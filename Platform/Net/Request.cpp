/*
 * Reads and replaces headers by name, ignoring ASCII case, with one search shared by requests and
 * responses.
 */
#include "Platform/Net/Request.hpp"

#include "Platform/Net/Response.hpp"
#include "Platform/Text/Ascii/AsciiCase.hpp"

namespace net {
namespace {

std::optional<std::string> findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                                      const std::string& name) {
    for (const auto& [key, value] : headers) {
        if (text::equalsIgnoringAsciiCase(key, name)) return value;
    }
    return std::nullopt;
}

}  // namespace

// Replaces the first match in place, keeping its position and spelling: setting "accept" over
// "Accept" changes the value alone. A name not found is appended.
void Request::setHeader(const std::string& name, const std::string& value) {
    for (auto& [key, existing] : headers) {
        if (text::equalsIgnoringAsciiCase(key, name)) {
            existing = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

std::optional<std::string> Request::header(const std::string& name) const { return findHeader(headers, name); }

std::optional<std::string> Response::header(const std::string& name) const { return findHeader(headers, name); }

}  // namespace net
