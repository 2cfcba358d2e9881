#pragma once
// A tokenizer.json of the CTC models' kind, small enough to read: a Metaspace pre-tokenizer
// and a Unigram vocabulary that splits "kubernetes" into "▁kube" and "rnetes".

namespace ctctest {

inline constexpr const char* tokenizerJson = R"({
    "normalizer": null,
    "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true},
    "model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0], ["\u2581kube", -1], ["rnetes", -1], ["\u2581", -3]]}
})";

}  // namespace ctctest
