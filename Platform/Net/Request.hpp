#pragma once
// One GET request: where to, which headers, and how long the transfer may stay idle.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Net/Url.hpp"

namespace net {

struct Request {
    explicit Request(Url url) : url(std::move(url)) {}

    Url url;
    /// Extra header lines, sent in this order.
    std::vector<std::pair<std::string, std::string>> headers;
    /// Seconds the transfer may stay without any byte arriving; nullopt takes the session's.
    std::optional<double> timeoutInterval;
    /// The most body bytes accepted; a longer answer ends the transfer with
    /// TransportError::Code::dataLengthExceedsMaximum before more of it is received. nullopt:
    /// no bound.
    std::optional<std::size_t> maximumBodyBytes;

    void setHeader(const std::string& name, const std::string& value);
    /// The first header of this name (ignoring case), if set.
    std::optional<std::string> header(const std::string& name) const;
};

}  // namespace net
