#pragma once
// Synthetic detector networks for the tests, loaded from real bundle folders.
//
// "test.vad.planned": the probability of chunk k is plan[k] (the last entry once the plan
// runs out); k is read from hidden_state[0], and new_hidden_state[0] = k + 1, so the state
// counts chunks and a run that drops its state replays the plan's first entry. The cell
// output is the cell input plus one.
// "test.vad.echo": the probability is audio_input[64] (the chunk's first sample), the
// hidden output is audio_input[0...127] (the context and the chunk's first 64 samples)
// and the cell output is audio_input[4032...4159] (the chunk's last 128 samples).
//
// Output names can be replaced to exercise the output lookup; an empty name puts that
// output under a name no lookup matches.

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ML/Model.hpp"

namespace vadtest {

struct OutputNames {
    std::string probability = "vad_output";
    std::string hidden = "new_hidden_state";
    std::string cell = "new_cell_state";
};

/// Registers both programs once per process.
void registerPrograms();

/// Writes folder / bundleName for the program and returns its path.
std::filesystem::path writeBundle(const std::filesystem::path& folder, const std::string& bundleName,
                                  const std::string& program, const std::vector<float>& plan = {},
                                  const OutputNames& names = {});

/// A loaded planned model.
ml::Model plannedModel(const std::filesystem::path& folder, const std::vector<float>& plan,
                       const OutputNames& names = {});
/// A loaded echo model.
ml::Model echoModel(const std::filesystem::path& folder);

}  // namespace vadtest
