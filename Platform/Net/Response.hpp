#pragma once
// What answered a request: the final URL after redirects, the status and the headers.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Net/Url.hpp"

namespace net {

struct Response {
    explicit Response(Url url) : url(std::move(url)) {}

    /// The URL that gave this answer (the last one when redirects were followed).
    Url url;
    /// False for schemes other than http and https (a file URL has no status).
    bool isHTTP = false;
    /// The HTTP status, 0 when `isHTTP` is false.
    int statusCode = 0;
    /// Header lines of the final answer, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;

    /// The first header of this name (ignoring case), if present.
    std::optional<std::string> header(const std::string& name) const;
    bool isSuccess() const { return isHTTP && statusCode >= 200 && statusCode <= 299; }
};

}  // namespace net
