#pragma once
// What the snippet stage reads: trigger words and the text they expand to.

#include <string>
#include <vector>

namespace quillora {

struct SnippetExpansion {
    std::string trigger;
    std::string expansion;
};

class SnippetStoreProtocol {
public:
    virtual ~SnippetStoreProtocol() = default;
    /// Every snippet; empty when the store cannot be read.
    virtual std::vector<SnippetExpansion> allSnippets() const = 0;
};

}  // namespace quillora
