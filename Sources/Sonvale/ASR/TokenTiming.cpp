/*
 * Converts a token timing to and from JSON. The two resultcoding functions work on Json values,
 * and the members of TokenTiming wrap them with the step from or to text.
 */
#include "Sonvale/ASR/TokenTiming.hpp"

#include <limits>

#include "Sonvale/ASR/ASRResultCoding.hpp"

namespace sonvale {

namespace resultcoding {

// The keys written here are the ones tokenTimingFromJson requires, so a renamed key has to change
// in both or stored timings no longer read back.
Json toJson(const TokenTiming& timing) {
    Json object = Json::object();
    object["token"] = timing.token;
    object["tokenId"] = timing.tokenId;
    object["startTime"] = finiteNumber(timing.startTime, "startTime");
    object["endTime"] = finiteNumber(timing.endTime, "endTime");
    object["confidence"] = jsonFloat(timing.confidence, "confidence");
    return object;
}

TokenTiming tokenTimingFromJson(const Json& object) {
    // Any Json value may be passed in, so its kind is checked before members are looked up.
    if (!object.is_object()) throw TokenTiming::CodingError("A token timing is not a JSON object");
    TokenTiming timing;
    timing.token = requiredString(object, "token");
    const Json& id = requiredMember(object, "tokenId");
    if (!id.is_number_integer() || id.get<std::int64_t>() < std::numeric_limits<int>::min() ||
        id.get<std::int64_t>() > std::numeric_limits<int>::max()) {
        throw TokenTiming::CodingError("\"tokenId\" is not an integer");
    }
    // Read only after the check above, since get<int> converts without reporting a value that
    // doesn't fit.
    timing.tokenId = id.get<int>();
    timing.startTime = requiredNumber(object, "startTime");
    timing.endTime = requiredNumber(object, "endTime");
    timing.confidence = static_cast<float>(requiredNumber(object, "confidence"));
    return timing;
}

}  // namespace resultcoding

std::string TokenTiming::encodedJSON() const { return resultcoding::toJson(*this).dump(); }

TokenTiming TokenTiming::decodedFromJSON(std::string_view json) {
    return resultcoding::tokenTimingFromJson(resultcoding::parseObject(json, "token timing"));
}

}  // namespace sonvale
