#pragma once
// A prefix tree of byte strings that each hold a number, laid out as a double array: a walk
// from the root takes one step per byte and one array read per step. It serves searches that
// try every key starting at one position of a text (the tokenizers' Viterbi segmentations):
// the walk meets each key that is a prefix of the rest of the text, longest last, and stops as
// soon as no key goes on that way. Immutable once built; share it freely.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace text {

class PrefixTrie {
public:
    /// A place in the tree: the root, or the end of the bytes walked from it.
    using Node = std::uint32_t;
    static constexpr Node root = 0;

    /// A tree without keys.
    PrefixTrie();
    /// A tree of `entries` as (key, value); a key listed twice keeps its later value. Values
    /// must not be negative: -1 means "no key ends here".
    explicit PrefixTrie(std::vector<std::pair<std::string, int>> entries);

    /// Walks one byte from `node`; false, leaving `node` as it was, when no key goes on that way.
    bool step(Node& node, unsigned char byte) const {
        // Every base is below the padded end less 256, and a node without children has base 0,
        // so the slot read is always inside the array.
        const Node next = slots_[node].base + byte;
        if (slots_[next].parent != node) return false;
        node = next;
        return true;
    }
    /// The value of the key that ends at `node`, or -1.
    int value(Node node) const { return slots_[node].value; }
    /// The value of `key`, or -1.
    int find(std::string_view key) const;

private:
    static constexpr Node freeSlot = UINT32_MAX;
    static constexpr Node rootsParent = UINT32_MAX - 1;
    struct Slot {
        Node base = 0;            // a child's slot is its parent's base plus its byte
        Node parent = freeSlot;   // the node whose child this slot is
        std::int32_t value = -1;
    };
    std::vector<Slot> slots_;
};

}  // namespace text
