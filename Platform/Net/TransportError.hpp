#pragma once
// A request that produced no usable response: the connection, the transfer or the local
// file failed, or the caller cancelled it. HTTP error statuses are not transport errors;
// they arrive as ordinary responses.

#include <stdexcept>
#include <string>

namespace net {

class TransportError : public std::runtime_error {
public:
    enum class Code {
        cancelled,
        timedOut,
        unsupportedURL,
        cannotFindHost,
        cannotConnectToHost,
        networkConnectionLost,
        badServerResponse,
        tooManyRedirects,
        secureConnectionFailed,
        cannotWriteToFile,
        dataLengthExceedsMaximum,
        other,
    };

    TransportError(Code code, const std::string& description) : std::runtime_error(description), code_(code) {}

    Code code() const { return code_; }

private:
    Code code_;
};

}  // namespace net
