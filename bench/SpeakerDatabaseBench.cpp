// The speaker database's assignment against the same rule written as a bare loop: 20 known
// speakers of 256 values, each probe a noisy copy of one of them (so every call matches and
// updates a speaker). The reference scans a plain list of speakers for the nearest and
// updates it in place; the subject is SpeakerManager::assignSpeaker, which also checks and
// normalises the embedding, takes its lock and hands back a copy of the speaker. The ratio
// is what the database's safety costs on top of the rule's own arithmetic.
//
//   build/bench/sonvale_bench --benchmark_filter=SpeakerDatabase

#include <benchmark/benchmark.h>

#include <limits>
#include <random>

#include "Sonvale/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonvale/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Platform/Log/OsLog.hpp"
#include "bench/RatioRounds.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace speaker_database_bench {

using sonvale::Speaker;
using sonvale::SpeakerManager;

constexpr int speakerCount = 20;
constexpr std::size_t dimension = 256;

// Drops log records: the benchmark times the database, not the system log.
class SilentSink : public oslog::Sink {
public:
    bool isEnabled(oslog::LogType) const override { return false; }
    void write(const oslog::Record&) override {}
};

std::vector<std::vector<float>> voices() {
    std::mt19937 generator(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<std::vector<float>> result(speakerCount, std::vector<float>(dimension));
    for (int s = 0; s < speakerCount; ++s) {
        for (auto& v : result[static_cast<std::size_t>(s)]) v = noise(generator);
        result[static_cast<std::size_t>(s)][static_cast<std::size_t>(s) * 7] = 1.0f;
    }
    return result;
}

void SpeakerDatabaseAssignment(benchmark::State& state) {
    oslog::setSink(std::make_shared<SilentSink>());
    const auto known = voices();
    std::vector<Speaker> seeds;
    for (int s = 0; s < speakerCount; ++s) seeds.emplace_back(std::to_string(s + 1), std::nullopt, known[static_cast<std::size_t>(s)]);
    std::mt19937 generator(11);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<std::vector<float>> probes(64, std::vector<float>(dimension));
    for (std::size_t p = 0; p < probes.size(); ++p) {
        probes[p] = known[p % speakerCount];
        for (auto& v : probes[p]) v += noise(generator);
    }

    SpeakerManager database(0.84f, 0.56f, 1.0f, 2.0f);
    database.initializeKnownSpeakers(seeds, sonvale::SpeakerInitializationMode::skip, true);
    std::vector<Speaker> plain = seeds;
    std::size_t next = 0;
    auto subject = [&] {
        auto speaker = database.assignSpeaker(probes[next++ % probes.size()], 1.5f);
        benchmark::DoNotOptimize(speaker);
    };
    std::size_t plainNext = 0;
    auto reference = [&] {
        const auto& probe = probes[plainNext++ % probes.size()];
        Speaker* best = nullptr;
        float bestDistance = std::numeric_limits<float>::infinity();
        for (auto& speaker : plain) {
            const float distance = sonvale::SpeakerUtilities::cosineDistance(probe, speaker.currentEmbedding);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = &speaker;
            }
        }
        if (best && bestDistance < 0.56f) best->updateMainEmbedding(1.5f, probe, sonvale::UUID::random(), 0.9f);
        benchmark::DoNotOptimize(best);
    };
    for (auto _ : state) {
        const auto ratio = benchratio::rounds(reference, subject, benchratio::defaultRounds, 2000);
        benchratio::report(state, "assign_per_bare_rule", ratio);
    }
    oslog::setSink(nullptr);
}
BENCHMARK(SpeakerDatabaseAssignment)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace speaker_database_bench
