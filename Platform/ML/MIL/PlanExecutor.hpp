#pragma once
// Running a plan for one prediction: the model's inputs go into their slots, every step runs
// on the prediction's own slots (so predictions may run on several threads at once), and the
// outputs are written into the arrays the context gives.

#include "Platform/ML/MIL/ExecutionPlan.hpp"
#include "Platform/ML/PredictionContext.hpp"

namespace ml::mil {

void runPlan(const Plan& plan, PredictionContext& context);

}  // namespace ml::mil
