// classify: what makes a program a classifier. From the probability of each class and the list
// of classes (strings or integers) it gives the class label chosen, the most probable class (the
// first of equals), and the probabilities as a dictionary by class. Its results are the model's
// outputs; no other operation reads them.

#include <cmath>

#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// The classes as one rank-1 tensor of strings or int64: a list of scalars as the converters
// write it, or a tensor of them.
Tensor classLabels(const OperationContext& context) {
    const Tensor& classes = context.input("classes");
    std::vector<Tensor> labels;
    if (classes.isList()) {
        for (const Tensor& element : classes.listValue().elements) {
            if (!element || element.count() != 1) context.fail("classes must be a list of single labels");
            labels.push_back(element);
        }
    } else if (classes.form() == ValueForm::tensor && classes.rank() <= 1) {
        for (std::int64_t i = 0; i < classes.count(); ++i) {
            labels.push_back(classes.kind() == StorageKind::string ? Tensor::scalar(classes.string(i))
                                                                   : Tensor::fromInts({classes.integer(i)}, {}, DType::int64));
        }
    } else {
        context.fail("classes must be a list, not " + classes.type().text());
    }
    const bool strings = !labels.empty() && labels[0].kind() == StorageKind::string;
    Tensor out = strings ? Tensor(DType::string, {static_cast<std::int64_t>(labels.size())})
                         : Tensor(DType::int64, {static_cast<std::int64_t>(labels.size())});
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const bool isString = labels[i].kind() == StorageKind::string;
        if (isString != strings || (!isString && !isInteger(labels[i].dtype()))) {
            context.fail("classes must all be strings or all integers");
        }
        if (strings) out.strings()[i] = labels[i].string(0);
        else out.int64s()[i] = labels[i].integer(0);
    }
    return out;
}

void runClassify(OperationContext& context) {
    const Tensor& probabilities = context.input("probabilities");
    if (probabilities.form() != ValueForm::tensor || probabilities.kind() != StorageKind::float32) {
        context.fail("probabilities must be a float tensor");
    }
    const Tensor labels = classLabels(context);
    if (labels.count() != probabilities.count()) {
        context.fail(std::to_string(labels.count()) + " classes for " + std::to_string(probabilities.count()) +
                     " probabilities: there must be one per class");
    }
    if (labels.count() == 0) context.fail("there are no classes to choose from");
    if (context.outputCount() != 2) context.fail("has two results: the class label and the probabilities by class");
    const float* p = probabilities.floats();
    std::int64_t best = 0;
    for (std::int64_t i = 1; i < labels.count(); ++i) {
        if (std::isnan(p[best]) || p[i] > p[best]) best = i;
    }
    // The results in the order the program declares them: the dictionary is the one so declared.
    const std::size_t dictionaryAt = context.outputType(0).form == ValueForm::dictionary ? 0 : 1;
    const std::size_t labelAt = 1 - dictionaryAt;
    const TensorType& labelType = context.outputType(labelAt);
    if (storageKind(labelType.dtype) != labels.kind() && !(isInteger(labelType.dtype) && labels.kind() == StorageKind::int64)) {
        context.fail("the label is declared " + labelType.text() + " for classes of " + name(labels.dtype()));
    }
    Tensor label = labels.kind() == StorageKind::string ? Tensor::scalar(labels.string(best))
                                                        : Tensor::fromInts({labels.integer(best)}, {}, labelType.dtype);
    Tensor values(DType::fp32, {labels.count()});
    std::copy(p, p + labels.count(), values.floats());
    context.setOutput(labelAt, std::move(label));
    context.setOutput(dictionaryAt, Tensor::dictionary(labels, std::move(values)));
}

}  // namespace

void registerClassifyOperation(OperationRegistry& registry) { registry.add("classify", runClassify); }

}  // namespace ml::mil::ops
