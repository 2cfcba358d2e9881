#include "Platform/ML/MIL/ProgramBundle.hpp"

#include "Platform/Log/OsLog.hpp"
#include "Platform/ML/MIL/BundleMetadata.hpp"
#include "Platform/ML/MIL/PlanExecutor.hpp"
#include "Platform/ML/MIL/ProgramPlanner.hpp"

namespace ml::mil {

namespace fs = std::filesystem;

LoadedProgram loadProgramBundle(const fs::path& bundlePath, const std::string& modelName,
                                const ModelConfiguration& configuration) {
    (void)configuration;
    LoadedProgram loaded;
    auto metadata = readMetadata(bundlePath, modelName);
    std::shared_ptr<const Plan> plan = planProgram(bundlePath, modelName, loaded);
    if (metadata) applyMetadata(*metadata, loaded.description);
    loaded.function = [plan](PredictionContext& context) { runPlan(*plan, context); };
    oslog::Logger("com.veyrant.ml", "MILProgram")
        .log(oslog::LogType::info, "Loaded ML Program \"" + modelName + "\": opset " + loaded.opset + ", " +
                                       std::to_string(loaded.operationCount) + " operations (" +
                                       std::to_string(loaded.plannedOperationCount) + " per prediction)");
    return loaded;
}

}  // namespace ml::mil
