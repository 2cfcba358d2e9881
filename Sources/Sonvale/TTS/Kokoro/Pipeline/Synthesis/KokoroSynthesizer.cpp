/*
 * Turns a text into WAV speech with details for each chunk. The text is split into chunks, each
 * chunk gets its ids and a model variant, the predictions run in parallel, and the results are
 * sorted back into text order before they are joined, levelled and encoded. Ids are counted with
 * their two end markers throughout, and that count picks both the variant and the voice vector.
 * Settings travel in a context that belongs to the calling thread, so code that starts a thread
 * has to hand it on. Models and dictionaries are loaded before the steps that read them.
 */
#include "Sonvale/TTS/Kokoro/Pipeline/Synthesis/KokoroSynthesizer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <unordered_set>

#include "Platform/Text/Graphemes.hpp"
#include "Sonvale/Shared/Audio/AudioWAV.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/TTS/Kokoro/Assets/KokoroModelCache.hpp"
#include "Sonvale/TTS/Kokoro/Assets/KokoroModelDescription.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroResourceFolders.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroSynthesizerLog.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroVocabulary.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/LexiconAssetManager.hpp"
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroWordSources.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/G2P/G2PModel.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroChunkInference.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroModelUtilities.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroSynthesisContext.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Synthesis/KokoroAudioAssembly.hpp"
#include "Sonvale/TTS/Kokoro/Voices/KokoroVoiceEmbeddings.hpp"
#include "Sonvale/TTS/TTSError.hpp"

namespace sonvale::KokoroSynthesizer {

namespace {

using Vocabulary = std::unordered_map<std::string, std::int32_t>;
using DataType = ml::MultiArrayDataType;

std::string label(Variant variant) { return std::string(KokoroModelDescription::label(variant)); }

/// What one parallel chunk prediction hands back.
struct ChunkSynthesisResult {
    // Zero-based position of the chunk in the text. Results arrive in the order they finish, so
    // this is what restores the text order.
    int index = 0;
    std::vector<float> samples;
    // In seconds.
    double predictionTime = 0;
};

int tokenLength(Variant variant) { return requireModelCache().tokenLength(variant); }

// Runs the chunk predictions together, as many at once as the machine has cores, each
// inheriting the caller's context: a text of hundreds of chunks would otherwise hold hundreds
// of predictions' working memory at once for no gain in speed. The first failure stops the rest
// (a prediction not yet started is not started; one running ends with CancellationError), waits
// for them and is thrown.
std::vector<ChunkSynthesisResult> predictChunks(const std::vector<ChunkEntry>& entries,
                                                const std::map<int, VoiceEmbeddingData>& voiceData) {
    const auto& log = logger();
    const int total = static_cast<int>(entries.size());
    // The voice vectors are looked up before a thread starts, so a missing one fails before a
    // prediction has run. The map is keyed by id count, so chunks of equal length share a vector.
    // The pointers stay valid because `voiceData` is not changed here and outlives the workers.
    std::vector<const std::vector<float>*> vectors;
    vectors.reserve(entries.size());
    for (int i = 0; i < total; ++i) {
        const int idCount = static_cast<int>(entries[static_cast<std::size_t>(i)].inputIds.size());
        auto found = voiceData.find(idCount);
        if (found == voiceData.end())
            throw TTSError::processingFailed("Missing voice embedding for chunk " + std::to_string(i + 1) + " with " +
                                             std::to_string(idCount) + " tokens");
        vectors.push_back(&found->second.vector);
    }

    // Read here on the caller's thread; each worker then installs it with its own ContextScope.
    const Context context = currentContext();
    std::stop_source stop;
    std::mutex resultsMutex;  // guards results and firstError
    std::vector<ChunkSynthesisResult> results;
    std::exception_ptr firstError;
    // Hands each index to one worker only, whichever is free next, so long and short chunks even
    // out without a fixed split.
    std::atomic<int> next{0};

    auto work = [&, token = stop.get_token()] {
        ContextScope scope(context);
        // With 3 chunks and 2 workers, the workers take 0 and 1, the first to finish takes 2, and
        // later draws of 3 or more end the loops. After a stop, an index already drawn is dropped
        // without being run, which is harmless because the results are then thrown away.
        for (int i = next++; i < total && !token.stop_requested(); i = next++) {
            try {
                const auto& entry = entries[static_cast<std::size_t>(i)];
                const auto& info = entry.templateInfo;
                const std::string number = std::to_string(i + 1);
                log.info("Processing chunk " + number + "/" + std::to_string(total) + ": " +
                         std::to_string(info.wordCount) + " words");
                log.info("Chunk " + number + " text: '" + info.text + "'");
                log.info("Chunk " + number + " using Kokoro " + label(info.variant) + " model");
                auto prediction = synthesizeChunk(entry.chunk, entry.inputIds, info.variant, info.targetTokens,
                                                  *vectors[static_cast<std::size_t>(i)], token);
                // Locked only after the prediction has returned; holding the lock during it would
                // make the workers run one at a time.
                std::lock_guard lock(resultsMutex);
                results.push_back({i, std::move(prediction.samples), prediction.predictionTime});
            } catch (...) {
                std::lock_guard lock(resultsMutex);
                // Only the first error is kept. Those that follow may merely be cancellations that
                // the stop below set off, and would hide the real cause.
                if (!firstError) firstError = std::current_exception();
                stop.request_stop();
            }
        }
    };
    {
        // A jthread asks its own stop source to stop when destroyed, but the workers watch the
        // token of `stop`, so leaving this block waits for them without cutting them short. The
        // block must end before the results are read, because the workers hold references to the
        // locals above.
        std::vector<std::jthread> workers;
        const int count = std::min(total, maximumConcurrentPredictions());
        for (int w = 0; w < count; ++w) workers.emplace_back(work);
    }  // joins them
    // No lock is needed from here on, as the workers have been joined.
    if (firstError) std::rethrow_exception(firstError);
    return results;
}

}  // namespace

// Puts a 0 at both ends and skips phonemes the vocabulary lacks, so the result can be shorter than
// the input suggests: 5 phonemes with 1 unknown give 4 + 2 = 6 ids. An empty list gives two zeros.
std::vector<std::int32_t> phonemesToInputIds(const std::vector<std::string>& phonemes, const Vocabulary& vocabulary) {
    std::vector<std::int32_t> ids;
    ids.reserve(phonemes.size() + 2);
    ids.push_back(0);
    for (const auto& token : phonemes) {
        auto found = vocabulary.find(token);
        if (found == vocabulary.end()) {
            logger().warning("Missing phoneme in vocab: '" + token + "'");
            continue;
        }
        ids.push_back(found->second);
    }
    ids.push_back(0);
    return ids;
}

std::vector<std::int32_t> phonemesToInputIds(const std::vector<std::string>& phonemes) {
    return phonemesToInputIds(phonemes, *KokoroVocabulary::shared().getVocabulary());
}

int maximumConcurrentPredictions() {
    // hardware_concurrency() may return 0 when the number is not known; the minimum of 2 covers
    // that as well as a single core.
    return static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
}

// With a preference both fields hold that variant's length, so callers may read either one.
// Without a preference both lengths are needed, and the long one is fetched on a second thread
// while this one fetches the short.
TokenCapacities capacities(std::optional<Variant> variant) {
    if (variant) {
        int length = tokenLength(*variant);
        return {length, length};
    }
    const Context context = currentContext();
    auto longLength = std::async(std::launch::async, [context] {
        ContextScope scope(context);
        return tokenLength(Variant::fifteenSecond);
    });
    int shortLength = 0;
    std::exception_ptr shortError;
    try {
        shortLength = tokenLength(Variant::fiveSecond);
    } catch (...) {
        shortError = std::current_exception();
    }
    // If both lookups fail, get() throws first and the long variant's error is the one the caller
    // sees.
    int longValue = longLength.get();  // both awaited before any error leaves
    if (shortError) std::rethrow_exception(shortError);
    return {shortLength, longValue};
}

// Without a preference the long capacity is the budget, since a chunk too big for the short
// variant can still go to the long one.
int tokenBudget(std::optional<Variant> variant) {
    auto both = capacities(variant);
    return variant == Variant::fiveSecond ? both.short_ : both.long_;
}

// Chooses by `n`, the id count including both end zeros. A stated preference is kept or refused,
// never swapped for the other variant; only the automatic choice may promote a chunk.
Variant selectVariant(int n, std::optional<Variant> preference, const TokenCapacities& capacities) {
    if (!preference) {
        if (n > capacities.long_) {
            throw TTSError::processingFailed("Chunk token count " + std::to_string(n) +
                                             " exceeds supported capacities (short=" + std::to_string(capacities.short_) +
                                             ", long=" + std::to_string(capacities.long_) + ")");
        }
        // The extra limit applies to the automatic choice alone; a caller who asks for the short
        // variant gets its full capacity. If the threshold came to 70, a chunk of 70 ids would
        // stay short and one of 71 would be promoted.
        const int threshold = std::min(capacities.short_, shortVariantMaximumIds);
        if (n <= threshold) return Variant::fiveSecond;
        logger().notice("Promoting chunk to Kokoro 15s variant: token count " + std::to_string(n) +
                        " exceeds short threshold=" + std::to_string(threshold) + " (short capacity=" +
                        std::to_string(capacities.short_) + ", long capacity=" + std::to_string(capacities.long_) + ")");
        return Variant::fifteenSecond;
    }
    const int capacity = capacities.capacity(*preference);
    if (n <= capacity) return *preference;
    throw TTSError::processingFailed("Chunk token count " + std::to_string(n) + " exceeds " + label(*preference) +
                                     " capacity " + std::to_string(capacity));
}

// Gives one entry for each chunk in the same order, so that entry i, its `index` and chunk i
// agree. Later steps use the result index to look up entries and rely on this. One chunk that fits
// no permitted variant fails the whole text.
std::vector<ChunkEntry> buildChunkEntries(const std::vector<TextChunk>& chunks, const Vocabulary& vocabulary,
                                          std::optional<Variant> preference, const TokenCapacities& capacities) {
    std::vector<ChunkEntry> entries;
    entries.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& chunk = chunks[i];
        auto ids = phonemesToInputIds(chunk.phonemes, vocabulary);
        // Counted after unknown phonemes were dropped, so it is the length of what the model is
        // given, not of `chunk.phonemes`.
        const int count = static_cast<int>(ids.size());
        const Variant variant = selectVariant(count, preference, capacities);
        // The capacity of the chosen variant, passed on as the target length. A chunk of 50 ids in
        // a variant of 70 has tokenCount 50 and targetTokens 70.
        const int target = capacities.capacity(variant);
        ChunkInfoTemplate info{
            .index = static_cast<int>(i),
            .text = chunk.text,
            .wordCount = static_cast<int>(chunk.words.size()),
            .words = chunk.words,
            .atoms = chunk.atoms,
            .pauseAfterMs = chunk.pauseAfterMs,
            .tokenCount = std::min(target, count),
            .variant = variant,
            .targetTokens = target,
        };
        entries.push_back({chunk, std::move(ids), std::move(info)});
    }
    logger().info(entries.size() == 1 ? std::string("Text fits in single chunk")
                                      : "Text split into " + std::to_string(entries.size()) + " chunks");
    return entries;
}

// Runs the whole path on the calling thread except for the predictions and, without a preference,
// one capacity lookup. Errors leave as exceptions, apart from a failed voice fetch and an
// unreadable model folder, which are passed over.
SynthesisResult synthesizeDetailed(const SynthesisRequest& request) {
    const auto& log = logger();
    const auto& text = request.text;
    const auto preference = request.variantPreference;

    log.info("Starting synthesis: '" + text + "'");
    log.info("Input length: " + std::to_string(text::Graphemes::count(text)) + " characters");
    log.info(preference ? "Variant preference requested: " + label(*preference)
                        : std::string("Variant preference requested: automatic"));

    requireLexiconAssets().ensureCoreAssets();
    if (!request.voiceFileEnsured && !hasCachedVoiceEmbeddingPayload(request.voice)) {
        try {
            ensureVoiceEmbeddingFile(request.voice);
        } catch (const std::exception&) {
            // The voice may still be found elsewhere, or the fallback voice serves.
        }
    }
    // Comes before capacities(), which asks the model cache for the token lengths.
    loadModel(preference);
    loadSimplePhonemeDictionary();
    validateTextHasDictionaryCoverage(text);

    auto vocabulary = KokoroVocabulary::shared().getVocabulary();
    auto tokenCapacities = capacities(preference);
    // Taken now and reported in the diagnostics at the end, so the figures describe the lexicon as
    // it was at this point.
    auto metrics = lexiconCache().metrics();

    loadSimplePhonemeDictionary();
    auto lexicon = lexiconCache().wordToPhonemes();
    auto caseSensitive = lexiconCache().caseSensitiveWordToPhonemes();

    // The keys of the same vocabulary that later maps phonemes to ids. The chunker, the word
    // lookup and the overrides all get this set, so they agree on which phonemes exist.
    std::unordered_set<std::string> allowed;
    allowed.reserve(vocabulary->size());
    for (const auto& [token, id] : *vocabulary) allowed.insert(token);
    WordResolution resolution{
        .lexicon = *lexicon,
        .caseSensitiveLexicon = *caseSensitive,
        .allowed = allowed,
        .phonemize = modelPhonemizer(G2PModel::shared()),
        .spellOut = spellOutNumber,
    };
    // Held in a local so that the raw pointer taken from it below stays valid until chunking is
    // done.
    auto customLexicon = currentContext().customLexicon;
    auto sources = wordSources(customLexicon.get(), resolution);
    // Chunks are cut to the long capacity. With a preference for the short variant that field
    // already holds the short length, so the chunks are cut to fit it.
    auto chunks = KokoroChunker::chunk(text, sources, tokenCapacities.long_, false, allowed,
                                       chunkOverrides(request.phoneticOverrides, allowed));
    if (chunks.empty()) throw TTSError::processingFailed("No valid words found in text");

    auto entries = buildChunkEntries(chunks, *vocabulary, preference, tokenCapacities);
    const int dimension = requireModelCache().referenceEmbeddingDimension();
    // Needs the finished entries, because the vectors depend on each chunk's id count.
    auto voiceData = prepareVoiceEmbeddingCache(request.voice, entries, dimension);

    auto& pool = multiArrayPool();
    const int entryCount = static_cast<int>(entries.size());
    pool.preallocate({1, 9}, DataType::float32, std::max(1, entryCount), true);
    std::map<int, int> perTokenLength;
    // Two int32 arrays for each chunk, grouped by length: three chunks of target 70 and one of 200
    // ask for 6 arrays of 70 and 2 of 200.
    for (const auto& entry : entries) perTokenLength[entry.templateInfo.targetTokens] += 2;
    for (const auto& [tokens, count] : perTokenLength) pool.preallocate({1, tokens}, DataType::int32, count, false);
    pool.preallocate({1, dimension}, DataType::float32, std::max(1, entryCount), false);

    log.info("Starting audio inference across " + std::to_string(entryCount) + " chunk(s)");
    auto results = predictChunks(entries, voiceData);
    // From here the results run in text order, one for each entry, since a failed chunk would
    // already have thrown. Joining depends on it: each pause and crossfade refers to the chunk
    // before.
    std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.index < b.index; });

    std::vector<float> joined;
    std::vector<std::vector<float>> chunkSamples(entries.size());
    long long totalFrames = 0;
    double totalPredictionTime = 0;
    for (auto& result : results) {
        const int k = result.index;
        const auto sampleCount = static_cast<long long>(result.samples.size());
        const std::string number = std::to_string(k + 1);
        log.info("Chunk " + number + " model prediction latency: " + formatString("%.3f", result.predictionTime) + "s");
        // Whole frames only: the division drops a partial frame in each chunk, and pauses are not
        // counted.
        totalFrames += sampleCount / TtsConstants::kokoroFrameSamples;
        log.info("Chunk " + number + " duration: " +
                 formatString("%.3f", static_cast<double>(sampleCount) / TtsConstants::audioSampleRate) + "s (" +
                 std::to_string(sampleCount / TtsConstants::kokoroFrameSamples) + " frames)");
        // The pause is stored with the chunk it follows, so it is read from the previous entry. A
        // pause of 300 ms after chunk 0 puts 300 * 24 = 7,200 zeros before chunk 1. A pause after
        // the last chunk is not rendered.
        const int pause = k == 0 ? 0 : entries[static_cast<std::size_t>(k - 1)].chunk.pauseAfterMs;
        appendChunkAudio(joined, result.samples, pause);
        // Moved only after the samples have been appended, as the move empties them.
        chunkSamples[static_cast<std::size_t>(k)] = std::move(result.samples);
        totalPredictionTime += result.predictionTime;
    }
    // Silence counts as samples too, so this is reached only when there was neither audio nor a
    // pause.
    if (joined.empty()) throw TTSError::processingFailed("Synthesis produced no samples");

    // Levelling comes before the filters, so with de-essing on the final peak need not be exactly
    // 1.
    normalizePeak(joined, chunkSamples);
    if (request.deEss) deEss(joined, chunkSamples);
    auto audio = AudioWAV::data(joined, TtsConstants::audioSampleRate);

    std::vector<ChunkInfo> infos;
    infos.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& info = entries[i].templateInfo;
        // Takes the chunk's samples away from `chunkSamples`, which is not read again.
        infos.push_back({info.index, info.text, info.wordCount, info.words, info.atoms, info.pauseAfterMs,
                         info.tokenCount, std::move(chunkSamples[i]), info.variant});
    }
    log.notice("Total model prediction time: " + formatString("%.3f", totalPredictionTime) + "s for " +
               std::to_string(entryCount) + " chunk(s), " + std::to_string(totalFrames) + " total " +
               (totalFrames == 1 ? "frame" : "frames"));

    Diagnostics diagnostics;
    // A set, so that a variant's folder is measured once however many chunks used it.
    std::set<Variant> used;
    for (const auto& entry : entries) used.insert(entry.templateInfo.variant);
    for (Variant variant : used) {
        try {
            auto folder = KokoroResourceFolders::kokoroDirectory(KokoroResourceFolders::cacheDirectory());
            diagnostics.variantFootprints[variant] = directorySize(folder / std::string(ModelNames::TTS::bundle(variant)));
        } catch (const std::exception&) {
            // A variant whose folder cannot be had is left out of the map.
        }
    }
    diagnostics.lexiconEntryCount = metrics.entryCount;
    // Two bytes for each UTF-16 unit: text alone, without the cost of the containers.
    diagnostics.lexiconEstimatedBytes = 2LL * metrics.utf16Count;
    // Four bytes for each float sample, so 24,000 samples count as 96,000 bytes.
    diagnostics.audioSampleBytes = 4LL * static_cast<long long>(joined.size());
    diagnostics.outputWavBytes = static_cast<long long>(audio.size());

    if (!changesSpeed(request.voiceSpeed)) return {std::move(audio), std::move(infos), diagnostics};

    // The joined audio keeps its crossfades and pauses: it is resampled as a whole, and every
    // chunk's samples the same way for the details.
    auto retimed = adjustSamples(joined, request.voiceSpeed);
    // Only the samples change. `pauseAfterMs` keeps the value from the text, though at speed 2 a
    // pause of 300 ms lasts about 150 ms in the audio.
    for (auto& info : infos) info.samples = adjustSamples(info.samples, request.voiceSpeed);
    auto retimedAudio = AudioWAV::data(retimed, TtsConstants::audioSampleRate);
    // Only the two sizes that depend on the number of samples are passed in anew.
    auto updated = diagnostics.updating(4LL * static_cast<long long>(retimed.size()),
                                        static_cast<long long>(retimedAudio.size()));
    return {std::move(retimedAudio), std::move(infos), updated};
}

std::vector<std::uint8_t> synthesize(const SynthesisRequest& request) {
    // A steady clock, so that a change of the system time during a long synthesis cannot distort
    // the figure.
    auto started = std::chrono::steady_clock::now();
    auto result = synthesizeDetailed(request);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger().info("Total synthesis time: " + formatString("%.3f", elapsed) + "s for " +
                  std::to_string(text::Graphemes::count(request.text)) + " characters");
    // A member of a local is not moved on return by itself; without std::move the whole WAV would
    // be copied.
    return std::move(result.audio);
}

}  // namespace sonvale::KokoroSynthesizer
