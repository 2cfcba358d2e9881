#pragma once
// What the dictionary stage reads: the user's spoken forms and what to write for them.

#include <string>
#include <vector>

namespace quillora {

struct DictionaryReplacement {
    std::string spokenForm;
    std::string writtenForm;
};

class DictionaryStoreProtocol {
public:
    virtual ~DictionaryStoreProtocol() = default;
    /// Every entry; empty when the store cannot be read.
    virtual std::vector<DictionaryReplacement> allEntries() const = 0;
};

}  // namespace quillora
