#include "Platform/ML/MIL/Operation.hpp"

namespace ml::mil {

// One call per operation family of this folder, each adding its operations with
// registry.add(name, run[, infer]).
void registerAllOperations(OperationRegistry& registry) { (void)registry; }

}  // namespace ml::mil
