#pragma once
// The synthetic recognition models of the streaming tests that run a real model folder.

#include "Tests/Support/Asr/AsrSyntheticModels.hpp"

namespace testsupport::asr {

/// A model folder whose joint network says two tokens: code 5 says token 10 ("w10"),
/// code 6 token 11 ("w11").
inline ParakeetFolderOptions twoTokenPlan() {
    ParakeetFolderOptions options;
    options.joint.tokens = {{5, {10, 0.9f, 1}}, {6, {11, 0.8f, 1}}};
    return options;
}

}  // namespace testsupport::asr
