#include "Platform/Text/PrefixTrie.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>

namespace text {

PrefixTrie::PrefixTrie() : PrefixTrie(std::vector<std::pair<std::string, int>>{}) {}

PrefixTrie::PrefixTrie(std::vector<std::pair<std::string, int>> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    // Of equal keys, the stable sort leaves the later one last: keep that one.
    std::vector<std::pair<std::string, int>> keys;
    keys.reserve(entries.size());
    for (std::size_t index = 0; index < entries.size(); ++index)
        if (index + 1 == entries.size() || entries[index + 1].first != entries[index].first)
            keys.push_back(std::move(entries[index]));

    // nextFree[i] leads towards the first free slot from i on (a union-find of the filled runs),
    // so that looking for room costs nothing per slot already filled.
    std::vector<std::size_t> nextFree;
    auto grow = [&](std::size_t size) {
        if (size <= slots_.size()) return;
        slots_.resize(size);
        for (std::size_t index = nextFree.size(); index <= size; ++index) nextFree.push_back(index);
    };
    auto freeFrom = [&](std::size_t index) {
        grow(index + 256);
        while (nextFree[index] != index) index = nextFree[index] = nextFree[nextFree[index]];
        return index;
    };
    auto fill = [&](std::size_t index, Node parent) {
        slots_[index].parent = parent;
        nextFree[index] = index + 1;
    };
    grow(256);
    fill(root, rootsParent);
    // The node whose children are placed next, and the sorted keys under it: those in
    // [begin, end), whose first `depth` bytes spell the node. Breadth first, so that a very
    // long key costs no stack.
    struct Pending {
        Node node;
        std::size_t begin, end, depth;
    };
    std::deque<Pending> pending{{root, 0, keys.size(), 0}};
    std::vector<std::pair<unsigned char, std::size_t>> children;  // (byte, first key under it)
    while (!pending.empty()) {
        auto [node, begin, end, depth] = pending.front();
        pending.pop_front();
        if (begin < end && keys[begin].first.size() == depth) slots_[node].value = keys[begin++].second;
        children.clear();
        for (std::size_t index = begin; index < end; ++index) {
            const auto byte = static_cast<unsigned char>(keys[index].first[depth]);
            if (children.empty() || children.back().first != byte) children.emplace_back(byte, index);
        }
        if (children.empty()) continue;  // a leaf keeps base 0: its steps land on slots that are not its children

        // The lowest base from 1 up at which every child's slot is free.
        Node base = 0;
        for (std::size_t position = freeFrom(children.front().first + 1u);; position = freeFrom(position + 1)) {
            base = static_cast<Node>(position - children.front().first);
            grow(base + 256);
            if (std::all_of(children.begin(), children.end(),
                            [&](const auto& child) { return slots_[base + child.first].parent == freeSlot; }))
                break;
        }
        slots_[node].base = base;
        for (std::size_t index = 0; index < children.size(); ++index) {
            const Node child = base + children[index].first;
            fill(child, node);
            const std::size_t childEnd = index + 1 < children.size() ? children[index + 1].second : end;
            pending.push_back({child, children[index].second, childEnd, depth + 1});
        }
    }
}

int PrefixTrie::find(std::string_view key) const {
    Node node = root;
    for (char byte : key)
        if (!step(node, static_cast<unsigned char>(byte))) return -1;
    return value(node);
}

}  // namespace text
