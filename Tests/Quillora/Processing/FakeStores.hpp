/*
 * Holds a list that a test supplies and hands out a copy of it on request, so a processor can run
 * without real storage. A test that keeps its shared pointer can swap the list between two calls
 * and compare the counter with the reads it expects. A mutex guards the list; the counter is
 * atomic and goes up before the lock is taken.
 */
#pragma once
// In-memory stand-ins for the dictionary and snippet stores, counting their reads.

#include <atomic>
#include <mutex>

#include "Quillora/Processing/DictionaryStoreProtocol.hpp"
#include "Quillora/Processing/SnippetStoreProtocol.hpp"

namespace processingtest {

class FakeDictionaryStore : public quillora::DictionaryStoreProtocol {
public:
    explicit FakeDictionaryStore(std::vector<quillora::DictionaryReplacement> entries = {}) : entries_(std::move(entries)) {}

    // Returns a copy made under the lock, so a later setEntries leaves a list already handed out
    // unchanged.
    std::vector<quillora::DictionaryReplacement> allEntries() const override {
        ++reads;
        std::lock_guard lock(mutex_);
        return entries_;
    }

    void setEntries(std::vector<quillora::DictionaryReplacement> entries) {
        std::lock_guard lock(mutex_);
        entries_ = std::move(entries);
    }

    // Mutable because the const read method increments it.
    mutable std::atomic<int> reads{0};

private:
    mutable std::mutex mutex_;
    std::vector<quillora::DictionaryReplacement> entries_;
};

class FakeSnippetStore : public quillora::SnippetStoreProtocol {
public:
    explicit FakeSnippetStore(std::vector<quillora::SnippetExpansion> snippets = {}) : snippets_(std::move(snippets)) {}

    std::vector<quillora::SnippetExpansion> allSnippets() const override {
        ++reads;
        std::lock_guard lock(mutex_);
        return snippets_;
    }

    void setSnippets(std::vector<quillora::SnippetExpansion> snippets) {
        std::lock_guard lock(mutex_);
        snippets_ = std::move(snippets);
    }

    mutable std::atomic<int> reads{0};

private:
    mutable std::mutex mutex_;
    std::vector<quillora::SnippetExpansion> snippets_;
};

}  // namespace processingtest
