/*
 * Writes the metrics as readable text and converts them to and from JSON. Encoding and decoding
 * use the same keys, so a renamed key must change in both. The number checks come from
 * resultcoding: encoding refuses non-finite values, decoding refuses missing or non-numeric ones.
 */
#include "Sonvale/ASR/ASRPerformanceMetrics.hpp"

#include "Sonvale/ASR/ASRResultCoding.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Platform/Json/BoundedJson.hpp"

namespace sonvale {

using resultcoding::finiteNumber;
using resultcoding::jsonFloat;
using resultcoding::requiredNumber;
using Json = resultcoding::Json;

std::string ASRPerformanceMetrics::summary() const {
    std::string text = "Performance Metrics:\n";
    text += formatString("- Preprocessor: %.3fs\n", preprocessorTime);
    text += formatString("- Encoder: %.3fs\n", encoderTime);
    text += formatString("- Decoder: %.3fs\n", decoderTime);
    text += formatString("- Total: %.3fs\n", totalProcessingTime);
    text += formatString("- RTFx: %.1fx real-time\n", static_cast<double>(rtfx));
    text += formatString("- Peak Memory: %.1f MB\n", static_cast<double>(peakMemoryMB));
    text += "- GPU Utilization: ";
    // Tests whether a value is present, not whether it is zero: a measured 0 prints "0.0%", an
    // absent one "N/A".
    text += gpuUtilization ? formatString("%.1f%%", static_cast<double>(*gpuUtilization)) : std::string("N/A");
    return text;
}

std::string ASRPerformanceMetrics::encodedJSON() const {
    Json object = Json::object();
    object["preprocessorTime"] = finiteNumber(preprocessorTime, "preprocessorTime");
    object["encoderTime"] = finiteNumber(encoderTime, "encoderTime");
    object["decoderTime"] = finiteNumber(decoderTime, "decoderTime");
    object["totalProcessingTime"] = finiteNumber(totalProcessingTime, "totalProcessingTime");
    // The float fields go through jsonFloat() so that 0.9f is written as 0.9 and not as the longer
    // digits of its double value.
    object["rtfx"] = jsonFloat(rtfx, "rtfx");
    object["peakMemoryMB"] = jsonFloat(peakMemoryMB, "peakMemoryMB");
    // Left out rather than written as null when absent; the reader accepts both.
    if (gpuUtilization) object["gpuUtilization"] = jsonFloat(*gpuUtilization, "gpuUtilization");
    return object.dump();
}

ASRPerformanceMetrics ASRPerformanceMetrics::decodedFromJSON(std::string_view json) {
    // The result is empty when parsing fails, so it must be tested before it is dereferenced.
    auto parsed = boundedjson::tryParse(json);
    if (!parsed) throw CodingError("The metrics are not valid JSON");
    Json object = std::move(*parsed);
    if (!object.is_object()) throw CodingError("The metrics are not a JSON object");

    ASRPerformanceMetrics metrics;
    metrics.preprocessorTime = requiredNumber(object, "preprocessorTime");
    metrics.encoderTime = requiredNumber(object, "encoderTime");
    metrics.decoderTime = requiredNumber(object, "decoderTime");
    metrics.totalProcessingTime = requiredNumber(object, "totalProcessingTime");
    // Narrowing gives back the float that was encoded, since jsonFloat() wrote digits that
    // identify it: 0.9 becomes 0.9f again.
    metrics.rtfx = static_cast<float>(requiredNumber(object, "rtfx"));
    metrics.peakMemoryMB = static_cast<float>(requiredNumber(object, "peakMemoryMB"));
    // An explicit null reads as "not measured", as a missing key does.
    if (auto it = object.find("gpuUtilization"); it != object.end() && !it->is_null()) {
        metrics.gpuUtilization = static_cast<float>(requiredNumber(object, "gpuUtilization"));
    }
    return metrics;
}

}  // namespace sonvale
