#pragma once
// A URL value parsed strictly (RFC 3986 URI references): a text that holds a character a
// URL may not carry (a blank, a quote, a bare "%") is refused instead of being repaired, so
// the caller learns that the address it built is wrong.

#include <optional>
#include <string>
#include <string_view>

namespace net {

class Url {
public:
    /// The URL of this text, or nullopt when the text is not a valid URI reference.
    /// Relative references parse too; they have no scheme and cannot be requested.
    static std::optional<Url> parse(std::string_view text);

    /// The text exactly as it was parsed.
    const std::string& string() const { return text_; }

    /// Scheme in lower case ("https"), empty for a relative reference.
    const std::string& scheme() const { return scheme_; }
    bool hasAuthority() const { return hasAuthority_; }
    /// The user-info part before "@" in the authority, without the "@".
    const std::optional<std::string>& userInfo() const { return userInfo_; }
    /// Host as written, brackets of an IPv6 literal removed; empty when there is none.
    const std::string& host() const { return host_; }
    /// The explicit port, if the authority names one.
    std::optional<int> port() const { return port_; }
    /// The explicit port, else 443 for https and 80 for http; nullopt for other schemes.
    std::optional<int> effectivePort() const;
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    bool isAbsolute() const { return !scheme_.empty(); }
    /// "localhost", an address of 127.0.0.0/8 or "::1".
    bool isLoopbackHost() const;
    /// Same scheme, same host (ignoring case) and same effective port.
    bool isSameOrigin(const Url& other) const;

    /// Resolves a reference (for example a redirect's Location) against this URL.
    std::optional<Url> resolve(std::string_view reference) const;

    /// The URL without its user-info and without its fragment, as sent on the wire.
    std::string withoutUserInfo() const;

    bool operator==(const Url& other) const { return text_ == other.text_; }

private:
    std::string text_;
    std::string scheme_;
    bool hasAuthority_ = false;
    std::optional<std::string> userInfo_;
    std::string host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

/// The text with every character outside a URL path's allowed set (letters, digits and
/// "!$&'()*+,-./:;=@_~") written as "%XX" of its UTF-8 bytes; "%" itself is encoded too.
std::string percentEncodePath(std::string_view text);

/// Removes a "user:password@" part from the authority of a URL-like text, for logging.
/// Works on texts that do not parse as URLs as well.
std::string redactUserInfo(std::string_view text);

}  // namespace net
