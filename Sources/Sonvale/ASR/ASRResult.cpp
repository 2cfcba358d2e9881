/*
 * Converts a transcription result to and from JSON, and makes rescored copies of it. Required
 * fields go through the checked readers of resultcoding, while optional ones are written only when
 * present. Nested metrics are coded by their own type, so their format is defined in one place.
 */
#include "Sonvale/ASR/ASRResult.hpp"

#include "Sonvale/ASR/ASRResultCoding.hpp"

namespace sonvale {

using resultcoding::Json;

// For example, 10 s of audio transcribed in 0.5 s gives 20.
float ASRResult::rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    // The original stays as it is. Both term lists are overwritten, so passing nullopt clears
    // terms that an earlier rescoring had set.
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

namespace {

// Keeps absent and empty apart: a missing key or null gives nullopt, while [] gives an engaged,
// empty list. One entry that is not a string rejects the whole list.
std::optional<std::vector<std::string>> optionalTerms(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) throw ASRResult::CodingError(std::string("\"") + key + "\" is not an array");
    std::vector<std::string> terms;
    for (const auto& term : *it) {
        if (!term.is_string()) throw ASRResult::CodingError(std::string("\"") + key + "\" holds a non-text entry");
        terms.push_back(term.get<std::string>());
    }
    return terms;
}

}  // namespace

std::string ASRResult::encodedJSON() const {
    Json object = Json::object();
    object["text"] = text;
    object["confidence"] = resultcoding::jsonFloat(confidence, "confidence");
    object["duration"] = resultcoding::finiteNumber(duration, "duration");
    object["processingTime"] = resultcoding::finiteNumber(processingTime, "processingTime");
    // An engaged but empty list is written as [], so it reads back as present.
    if (tokenTimings) {
        Json timings = Json::array();
        for (const auto& timing : *tokenTimings) timings.push_back(resultcoding::toJson(timing));
        object["tokenTimings"] = std::move(timings);
    }
    // Goes through text, so the metrics' own encoder picks the keys and checks that the numbers
    // are finite.
    if (performanceMetrics) object["performanceMetrics"] = Json::parse(performanceMetrics->encodedJSON());
    if (ctcDetectedTerms) object["ctcDetectedTerms"] = *ctcDetectedTerms;
    if (ctcAppliedTerms) object["ctcAppliedTerms"] = *ctcAppliedTerms;
    return object.dump();
}

ASRResult ASRResult::decodedFromJSON(std::string_view json) {
    Json object = resultcoding::parseObject(json, "result");
    ASRResult result;
    result.text = resultcoding::requiredString(object, "text");
    result.confidence = static_cast<float>(resultcoding::requiredNumber(object, "confidence"));
    result.duration = resultcoding::requiredNumber(object, "duration");
    result.processingTime = resultcoding::requiredNumber(object, "processingTime");
    if (auto it = object.find("tokenTimings"); it != object.end() && !it->is_null()) {
        if (!it->is_array()) throw CodingError("\"tokenTimings\" is not an array");
        std::vector<TokenTiming> timings;
        // Each entry is converted before the result is touched; a conversion that throws ends the
        // whole decoding.
        for (const auto& entry : *it) timings.push_back(resultcoding::tokenTimingFromJson(entry));
        result.tokenTimings = std::move(timings);
    }
    if (auto it = object.find("performanceMetrics"); it != object.end() && !it->is_null()) {
        // The subobject is turned back into text because the metrics decoder takes JSON text; its
        // required keys apply here too.
        result.performanceMetrics = ASRPerformanceMetrics::decodedFromJSON(it->dump());
    }
    result.ctcDetectedTerms = optionalTerms(object, "ctcDetectedTerms");
    result.ctcAppliedTerms = optionalTerms(object, "ctcAppliedTerms");
    return result;
}

}  // namespace sonvale
