/*
 * Splits a text into URI components, checks them, and builds new texts from the stored parts. A
 * Url gets its fields from parse, which runs every component past the character predicates at the
 * top before it keeps it. Components stay percent-encoded as written; only the scheme changes, to
 * lower case. The comparisons work on those fields, while resolve composes a new text and sends it
 * through parse again, so a resolved URL meets the same checks as a typed one.
 */
#include "Platform/Net/Url.hpp"

#include <algorithm>

#include "Platform/Text/Ascii/AsciiCase.hpp"

namespace net {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

/// True when every character is allowed by `allowed` or is a well-formed "%XX" escape.
template <typename Allowed>
bool validComponent(std::string_view text, Allowed allowed) {
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both hex digits must lie inside the text: "%41" passes, while "%4" at the end is
            // refused before anything past it is read.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool isPathChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }
bool isQueryChar(char c) { return isPathChar(c) || c == '?'; }
bool isUserInfoChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }
bool isRegNameChar(char c) { return isUnreserved(c) || isSubDelim(c); }
bool isIpLiteralChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }

bool validScheme(std::string_view text) {
    if (text.empty() || !isAlpha(text[0])) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

/// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view input) {
    // Segments move from the front of "in" to the end of "result". For "/a/b/../c" the result
    // grows to "/a/b", the "/../" cuts it back to "/a", and "/c" makes it "/a/c".
    std::string in(input);
    std::string result;
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) in.erase(0, 3);
        else if (in.rfind("./", 0) == 0) in.erase(0, 2);
        else if (in.rfind("/./", 0) == 0) in.replace(0, 3, "/");
        else if (in == "/.") in = "/";
        else if (in.rfind("/../", 0) == 0 || in == "/..") {
            in = in.size() == 3 ? "/" : in.substr(3);
            // Drops the last kept segment together with its slash. Surplus ".." find nothing to
            // drop, so "/../a" becomes "/a".
            auto slash = result.rfind('/');
            result.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") in.clear();
        else {
            // The search starts behind a leading slash, so each round moves at least one
            // character. Starting at 0 would find that same slash, move nothing and loop forever.
            size_t start = in[0] == '/' ? 1 : 0;
            size_t next = in.find('/', start);
            if (next == std::string::npos) next = in.size();
            result += in.substr(0, next);
            in.erase(0, next);
        }
    }
    return result;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    Url url;
    url.text_ = std::string(text);
    std::string_view rest = text;

    size_t delimiter = rest.find_first_of(":/?#");
    if (delimiter != std::string_view::npos && rest[delimiter] == ':') {
        // A first segment holding ":" must be a scheme; a relative path may not carry one.
        if (!validScheme(rest.substr(0, delimiter))) return std::nullopt;
        url.scheme_ = text::asciiLowercased(rest.substr(0, delimiter));
        rest.remove_prefix(delimiter + 1);
    }

    // The fragment goes first because it may itself hold "?": "/p#a?b" has the fragment "a?b" and
    // no query. A second "#" is refused by the character check.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        std::string_view fragment = rest.substr(hash + 1);
        if (!validComponent(fragment, isQueryChar)) return std::nullopt;
        url.fragment_ = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (size_t question = rest.find('?'); question != std::string_view::npos) {
        std::string_view query = rest.substr(question + 1);
        if (!validComponent(query, isQueryChar)) return std::nullopt;
        // An empty query is still a query: "/p?" stores an empty string and "/p" stores nothing, a
        // difference resolve depends on.
        url.query_ = std::string(query);
        rest = rest.substr(0, question);
    }

    // From here on the path of a URL with an authority is either empty or begins with "/".
    if (rest.substr(0, 2) == "//") {
        url.hasAuthority_ = true;
        rest.remove_prefix(2);
        size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

        // User info is cut off before the port is looked for, since it may hold ":" itself. A
        // second "@" lands in the host or port text and is refused there.
        if (size_t at = authority.find('@'); at != std::string_view::npos) {
            std::string_view userInfo = authority.substr(0, at);
            if (!validComponent(userInfo, isUserInfoChar)) return std::nullopt;
            url.userInfo_ = std::string(userInfo);
            authority.remove_prefix(at + 1);
        }

        std::string_view portText;
        bool hasPortSeparator = false;
        // Brackets are handled first, or the colons of the address would read as port separators:
        // "[::1]:8080" gives the host "::1" and the port 8080.
        if (!authority.empty() && authority[0] == '[') {
            size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view literal = authority.substr(1, close - 1);
            if (literal.empty() || !validComponent(literal, isIpLiteralChar)) return std::nullopt;
            url.host_ = std::string(literal);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                hasPortSeparator = true;
                portText = after.substr(1);
            }
        } else {
            size_t colon = authority.find(':');
            std::string_view host = authority.substr(0, colon);
            if (!validComponent(host, isRegNameChar)) return std::nullopt;
            url.host_ = std::string(host);
            if (colon != std::string_view::npos) {
                hasPortSeparator = true;
                portText = authority.substr(colon + 1);
            }
        }
        // A bare separator, as in "host:", is accepted and leaves the port unset.
        if (hasPortSeparator && !portText.empty()) {
            // At most five digits reach std::stoi, so it cannot throw; 99999 still converts and
            // then fails the range check.
            if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), isDigit)) return std::nullopt;
            int port = std::stoi(std::string(portText));
            if (port > 65535) return std::nullopt;
            url.port_ = port;
        }
    }

    if (!validComponent(rest, isPathChar)) return std::nullopt;
    url.path_ = std::string(rest);
    return url;
}

std::optional<int> Url::effectivePort() const {
    if (port_) return port_;
    if (scheme_ == "https") return 443;
    if (scheme_ == "http") return 80;
    return std::nullopt;
}

bool Url::isLoopbackHost() const {
    std::string host = text::asciiLowercased(host_);
    if (host == "localhost" || host == "::1") return true;
    // Dotted IPv4 within 127.0.0.0/8: four decimal parts, the first 127.
    int parts = 0;
    size_t start = 0;
    // Running up to and including the end turns a trailing dot or an empty host into an empty
    // part, which is refused.
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        std::string part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit)) return false;
        int value = std::stoi(part);
        if (value > 255 || (parts == 0 && value != 127)) return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

bool Url::isSameOrigin(const Url& other) const {
    return scheme_ == other.scheme_ && text::equalsIgnoringAsciiCase(host_, other.host_) &&
           effectivePort() == other.effectivePort();
}

std::optional<Url> Url::resolve(std::string_view reference) const {
    auto ref = parse(reference);
    if (!ref) return std::nullopt;
    // An absolute reference comes back as parsed, with its dot segments left in place.
    if (ref->isAbsolute()) return ref;
    auto authorityOf = [](const Url& url) {
        std::string authority;
        if (url.userInfo_) authority += *url.userInfo_ + "@";
        // The stored host has lost its brackets. A registered name cannot hold ":", so a colon
        // marks a literal that needs them back.
        authority += url.host_.find(':') != std::string::npos ? "[" + url.host_ + "]" : url.host_;
        if (url.port_) authority += ":" + std::to_string(*url.port_);
        return authority;
    };

    bool hasAuthority = hasAuthority_;
    // A reference without its own authority inherits this one whole, user info and port included.
    std::string authority = authorityOf(*this);
    std::string path;
    std::optional<std::string> query;
    if (ref->hasAuthority_) {
        hasAuthority = true;
        authority = authorityOf(*ref);
        path = removeDotSegments(ref->path_);
        query = ref->query_;
    } else if (ref->path_.empty()) {
        path = path_;
        // With an empty path the base path stays, and the base query too unless the reference has
        // one: against "/p?q=1", "#top" gives "/p?q=1#top" and "?" gives "/p?".
        query = ref->query_ ? ref->query_ : query_;
    } else {
        if (ref->path_[0] == '/') {
            path = removeDotSegments(ref->path_);
        } else {
            std::string merged;
            if (hasAuthority_ && path_.empty()) merged = "/" + ref->path_;
            else {
                auto slash = path_.rfind('/');
                merged = (slash == std::string::npos ? std::string() : path_.substr(0, slash + 1)) + ref->path_;
            }
            path = removeDotSegments(merged);
        }
        query = ref->query_;
    }

    // When this URL is itself relative, the text starts with ":" and parse refuses it, so the
    // result is nullopt.
    std::string text = scheme_ + ":";
    if (hasAuthority) text += "//" + authority;
    text += path;
    if (query) text += "?" + *query;
    // The base's fragment is never carried over.
    if (ref->fragment_) text += "#" + *ref->fragment_;
    return parse(text);
}

std::string Url::withoutUserInfo() const {
    std::string text;
    if (!scheme_.empty()) text += scheme_ + ":";
    if (hasAuthority_) {
        text += "//";
        text += host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
        if (port_) text += ":" + std::to_string(*port_);
    }
    text += path_;
    if (query_) text += "?" + *query_;
    return text;
}

std::string percentEncodePath(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // This is the set parse accepts in a path. "?" and "#" are escaped, so they cannot start a
        // query or fragment; text that is already encoded is encoded again, "%20" becoming
        // "%2520".
        bool allowed = isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' ||
                       c == ':' || c == '@' || (isSubDelim(c));
        if (allowed) {
            out += c;
        } else {
            // A plain char may be signed, and a negative value would index outside the digit
            // table. The byte 0xC3 is written as "%C3".
            auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

std::string redactUserInfo(std::string_view text) {
    size_t start = text.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    // A password may itself hold "/", "?" or "#": the last "@" after the scheme ends it.
    size_t at = text.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(text);
    return std::string(text.substr(0, start)) + std::string(text.substr(at + 1));
}

}  // namespace net
