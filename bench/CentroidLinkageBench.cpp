// Centroid linkage of the offline diarizer's agglomerative stage against scipy and against
// fastcluster's stored-vector variant, on the same points in the same run (CPU time per
// round, ratio per round), and the working memory of each.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "RatioRounds.hpp"
#include "Sonvale/Diarizer/Offline/FastClusterWrapper/FastClusterWrapper.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace centroid_linkage_bench {

namespace fs = std::filesystem;

// One library's line of output from the script: its round times in order, then its peak memory
// growth.
struct PythonTimes {
    std::vector<double> seconds;
    long peakGrowthKb = 0;
};

// Runs tools/centroid_linkage_bench.py on the points; per library, its round times.
std::map<std::string, PythonTimes> pythonReference(const std::vector<double>& points, std::size_t n, std::size_t d,
                                                   int rounds) {
    // Stays empty when python, the script or its output is absent; the caller reports that as a
    // missing reference.
    std::map<std::string, PythonTimes> result;
    const fs::path script = fs::path(SONVALE_TOOLS_DIR) / "centroid_linkage_bench.py";
    if (!fs::exists("/usr/bin/python3") || !fs::exists(script)) return result;
    const fs::path input = fs::temp_directory_path() / ("sonvale-linkage-bench-" + std::to_string(::getpid()) + ".f64");
    // The unnamed stream closes at the end of this statement, so the raw doubles are all on disk
    // before the script opens the file.
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(points.data()), std::streamsize(points.size() * sizeof(double)));
    // OpenBLAS is held to one thread, and the script's error text is dropped.
    const std::string command = "OPENBLAS_NUM_THREADS=1 /usr/bin/python3 '" + script.string() + "' '" + input.string() +
                                "' " + std::to_string(n) + " " + std::to_string(d) + " " + std::to_string(rounds) +
                                " 2>/dev/null";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[65536];
        while (std::fgets(line, sizeof line, pipe)) {
            std::istringstream words(line);
            std::string name;
            words >> name;
            std::vector<double> values;
            for (double v; words >> v;) values.push_back(v);
            // One figure is the peak, so a line with fewer than two has no round time.
            if (values.size() < 2) continue;
            PythonTimes times;
            // The peak comes off the end first, or it would count as one more round.
            times.peakGrowthKb = long(values.back());
            values.pop_back();
            times.seconds = std::move(values);
            result[name] = std::move(times);
        }
        ::pclose(pipe);
    }
    std::error_code ignored;
    fs::remove(input, ignored);
    return result;
}

// A high-water mark for this process alone: growth that stays below an earlier peak reads as 0,
// and the python child is not in it.
long peakKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_CentroidLinkage(benchmark::State& state) {
    const auto n = std::size_t(state.range(0));
    const std::size_t d = 256;
    // Larger inputs get fewer rounds: 21 for 500 points, 7 for 2000, 5 for 5000.
    const int rounds = n >= 5000 ? 5 : n >= 2000 ? 7 : 21;
    // Seeding with n gives the same points each time a size is run.
    std::mt19937_64 generator(n);
    std::normal_distribution<double> normal;
    std::vector<double> points(n * d);
    for (auto& v : points) v = normal(generator);
    // Four values for each of the n - 1 merges: 1996 for 500 points.
    std::vector<double> output(4 * n - 4);

    for (auto _ : state) {
        const auto reference = pythonReference(points, n, d, rounds);
        const long before = peakKb();
        std::vector<double> ours;
        for (int round = 0; round < rounds; ++round) {
            const double start = benchratio::threadSeconds();
            const auto status =
                sonvale::fastcluster_compute_centroid_linkage(points.data(), n, d, output.data(), output.size());
            ours.push_back(benchratio::threadSeconds() - start);
            if (status != 0) state.SkipWithError("linkage failed");
        }
        const long grown = peakKb() - before;
        state.counters["ours_peak_growth_kB"] = double(grown);
        // Calculated, not measured: n - 1 vectors plus 2n records of 40 bytes, about 1037 kB for
        // 500 points.
        state.counters["ours_work_kB"] = double((n - 1) * d * sizeof(double) + 2 * n * 40) / 1024.0;
        for (const auto& [name, times] : reference) {
            // Ratios pair round i with round i, so a library with another number of rounds is left
            // out.
            if (times.seconds.size() != ours.size()) continue;
            std::vector<double> ratios;
            // Below 1 we are faster: 0.5 s against 1 s gives 0.5.
            for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / times.seconds[i]);
            benchratio::report(state, "n" + std::to_string(n) + "_vs_" + name, benchratio::spreadOf(ratios), rounds);
            state.counters[name + "_peak_growth_kB"] = double(times.peakGrowthKb);
        }
        if (reference.empty()) benchratio::missingReference(state, "no python reference (python3-scipy, python3-fastcluster; scripts/setup-bench)");
    }
}
// One iteration is enough, as the rounds repeat inside it; each further one would start python
// again.
BENCHMARK(BM_CentroidLinkage)->Arg(500)->Arg(2000)->Arg(5000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace centroid_linkage_bench
