#pragma once
// A loaded model: a compiled bundle "Name.mlmodelc", a folder holding "coremldata.bin" and
// either "model.mil" (an ML Program: the network as program text, its weights in
// "weights/weight.bin", run by the interpreter in Platform/ML/MIL) or "model.json" (naming a
// program registered in ProgramRegistry, its parameters and its description).
//
// A handle: copies share the loaded model. Predictions are safe from several threads at
// once; the model itself is immutable after loading.

#include <filesystem>
#include <memory>
#include <string>

#include "Platform/ML/ArrayBatchProvider.hpp"
#include "Platform/ML/BatchProvider.hpp"
#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/PredictionOptions.hpp"
#include "Platform/ML/State.hpp"

namespace ml {

class Model {
public:
    /// Loads the bundle at this path. Throws ModelError: bundleNotFound (no such folder),
    /// invalidBundle (not a folder, no "coremldata.bin", neither "model.mil" nor "model.json",
    /// a malformed program, weight file or "model.json", or the program refused its
    /// parameters), unknownProgram (program not registered), unsupportedModel (another kind of
    /// bundle, or a program using operations the interpreter lacks; the message names them).
    static Model load(const std::filesystem::path& bundlePath, const ModelConfiguration& configuration = {});

    /// Runs the model. The inputs are checked against the description first: a missing
    /// required input, a value of another feature or element type, or an array of a shape
    /// the description does not allow throws ModelError naming the model and the feature.
    /// Extra inputs are ignored. A stateful model needs the overload with a state.
    DictionaryFeatureProvider prediction(const FeatureProvider& inputs, const PredictionOptions& options = {}) const;
    /// Runs a stateful model, reading and updating the state's buffers.
    DictionaryFeatureProvider prediction(const FeatureProvider& inputs, const State& state,
                                         const PredictionOptions& options = {}) const;
    /// One prediction per provider of the batch, in order; the first failure is thrown. The
    /// options serve every prediction, so an output backing ends up holding the last one's.
    ArrayBatchProvider predictions(const BatchProvider& batch, const PredictionOptions& options = {}) const;

    /// A new state with every buffer zero-filled. Throws ModelError (invalidState) when the
    /// model declares no state.
    State makeState() const;

    const ModelDescription& modelDescription() const;
    const ModelConfiguration& configuration() const;
    /// The bundle's name without extension ("JointDecision").
    const std::string& name() const;
    const std::filesystem::path& bundlePath() const;
    const std::string& programName() const;
    bool isStateful() const;
    bool isSameObject(const Model& other) const { return impl_ == other.impl_; }

private:
    struct Impl;
    explicit Model(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    DictionaryFeatureProvider run(const FeatureProvider& inputs, const State* state,
                                  const PredictionOptions& options) const;
    std::shared_ptr<const Impl> impl_;
};

}  // namespace ml
