#!/bin/sh
# Trains the SentencePiece model that the tokenizer benchmark times: a unigram model of
# 2000 pieces (as many as this corpus carries) from Debian's spm_train (package
# "sentencepiece"), over English prose every Debian system has (the licence texts of
# base-files). A second run may differ in the last digits of a few scores.
#
#   sh tools/pocket_tts_spm_model.sh bench/fixtures/english-unigram-2000.model
set -eu
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat /usr/share/common-licenses/GPL-3 /usr/share/common-licenses/LGPL-3 /usr/share/common-licenses/GFDL-1.3 \
    /usr/share/common-licenses/Apache-2.0 /usr/share/common-licenses/MPL-2.0 /usr/share/common-licenses/Artistic \
    > "$work/corpus.txt"
spm_train --input="$work/corpus.txt" --model_prefix="$work/model" --vocab_size=2000 --model_type=unigram \
    --character_coverage=1.0 --num_threads=1 --minloglevel=2 >/dev/null
cp "$work/model.model" "$out"
