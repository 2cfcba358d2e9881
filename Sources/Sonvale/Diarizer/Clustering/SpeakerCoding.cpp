// The JSON form of speaker records.

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "Sonvale/Diarizer/Clustering/Speaker.hpp"
#include "Sonvale/Diarizer/Core/DiarizerCodingError.hpp"
#include "Platform/DSP/Vector.hpp"
#include "Platform/Json/BoundedJson.hpp"
#include "Platform/Numeric/WholeNumbers.hpp"

namespace sonvale {
namespace {

using Json = nlohmann::ordered_json;
using TimePoint = Speaker::TimePoint;

// A double near today's dates resolves about a quarter of a microsecond, so a time with finer
// ticks may come back slightly different; do not compare times exactly across a round trip.
double secondsSince1970(TimePoint time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// Refuses a NaN or an infinity, which the writer would turn into null and floatArray would then
// reject. Each float widens to a double exactly, so reading it back gives the same float.
Json floats(const std::vector<float>& values) {
    if (!dsp::allFinite(values)) throw DiarizerCodingError("Speaker: an embedding value is not finite");
    Json array = Json::array();
    for (float value : values) array.push_back(value);
    return array;
}

// Turns a missing key into DiarizerCodingError, where indexing a const object with an absent key
// would be undefined. The reference points into the object, so it is good only while that object
// lives.
const Json& member(const Json& object, const char* key, const char* what) {
    const auto found = object.find(key);
    if (found == object.end()) throw DiarizerCodingError(std::string(what) + ": missing key \"" + key + "\"");
    return *found;
}

// Marked noreturn so that callers can go on using the value right after their check, without an
// else branch.
[[noreturn]] void wrongType(const char* key, const char* what, const char* expected) {
    throw DiarizerCodingError(std::string(what) + ": \"" + key + "\" is not " + expected);
}

// Accepts whole numbers as well as fractions: a duration written as 3 reads as 3.0.
double number(const Json& object, const char* key, const char* what) {
    const Json& value = member(object, key, what);
    if (!value.is_number()) wrongType(key, what, "a number");
    return value.get<double>();
}

// A stored value must fit the 32-bit float it is kept in: a larger one would turn into an
// infinity that the record could never be written back with.
float storedFloat(double value, const char* key, const char* what) {
    // A value such as 1e39 is an ordinary double but lies beyond the float maximum of about
    // 3.4e38, so it is refused here.
    if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
        wrongType(key, what, "a finite 32-bit float");
    }
    return static_cast<float>(value);
}

// Seconds since 1970 as a time of the clock; a count of seconds the clock's ticks cannot
// hold is refused rather than converted into an arbitrary time.
TimePoint timeMember(const Json& object, const char* key, const char* what) {
    // The change of unit is done in double, so a huge count becomes a large double rather than an
    // overflowing integer. With nanosecond ticks, 1.5 seconds becomes 1500000000.
    const double ticks =
        std::chrono::duration<double, TimePoint::period>(std::chrono::duration<double>(number(object, key, what)))
            .count();
    // The range check below is made for 64 bits, so it only holds for a tick type of that size.
    static_assert(sizeof(TimePoint::rep) == 8);
    // Must come before the cast, since converting an out-of-range double to an integer is
    // undefined behaviour.
    if (!numeric::truncatesToInt64(ticks)) wrongType(key, what, "a time the clock can hold");
    return TimePoint(TimePoint::duration(static_cast<TimePoint::rep>(ticks)));
}

std::string text(const Json& object, const char* key, const char* what) {
    const Json& value = member(object, key, what);
    if (!value.is_string()) wrongType(key, what, "a string");
    return value.get<std::string>();
}

// One bad element refuses the whole array, a null among numbers included. An empty array is
// accepted and gives an empty vector.
std::vector<float> floatArray(const Json& object, const char* key, const char* what) {
    const Json& value = member(object, key, what);
    if (!value.is_array()) wrongType(key, what, "an array");
    std::vector<float> result;
    result.reserve(value.size());
    for (const Json& element : value) {
        if (!element.is_number()) wrongType(key, what, "an array of numbers");
        result.push_back(storedFloat(element.get<double>(), key, what));
    }
    return result;
}

// Throws on the first bad field, which makes fromJSON fail as a whole: a record is never returned
// with some of its raw embeddings left out.
RawEmbedding rawEmbeddingFromJson(const Json& object) {
    constexpr const char* what = "RawEmbedding";
    if (!object.is_object()) throw DiarizerCodingError("RawEmbedding: not a JSON object");
    const auto segmentId = UUID::fromString(text(object, "segmentId", what));
    if (!segmentId) wrongType("segmentId", what, "a UUID");
    return RawEmbedding::stored(*segmentId, floatArray(object, "embedding", what),
                                timeMember(object, "timestamp", what));
}

}  // namespace

std::string Speaker::toJSON() const {
    // The ordered JSON type keeps keys in the order they are added, so the order of these
    // statements is the order in the text.
    Json object = Json::object();
    object["id"] = id_;
    object["name"] = name;
    object["currentEmbedding"] = floats(currentEmbedding);
    // JSON has no infinity: the writer would put null there, which no reader takes back.
    if (!std::isfinite(duration)) throw DiarizerCodingError("Speaker: the duration is not finite");
    object["duration"] = duration;
    object["createdAt"] = secondsSince1970(createdAt);
    object["updatedAt"] = secondsSince1970(updatedAt);
    object["updateCount"] = updateCount;
    Json raw = Json::array();
    for (const auto& entry : rawEmbeddings) {
        Json item = Json::object();
        item["segmentId"] = entry.segmentId.uuidString();
        item["embedding"] = floats(entry.embedding);
        item["timestamp"] = secondsSince1970(entry.timestamp);
        raw.push_back(std::move(item));
    }
    object["rawEmbeddings"] = std::move(raw);
    object["isPermanent"] = isPermanent;
    return object.dump();
}

Speaker Speaker::fromJSON(std::string_view json) {
    constexpr const char* what = "Speaker";
    // Text that does not parse becomes a JSON null here, so the single check below covers both
    // broken text and valid JSON of another kind, such as an array.
    const Json object = boundedjson::tryParse(json).value_or(Json());
    if (!object.is_object()) throw DiarizerCodingError("Speaker: the data is not a JSON object");

    // Fields are read one after another and the first bad one throws, so this order decides which
    // error is reported when several fields are wrong.
    Speaker speaker(Stored{}, text(object, "id", what));
    speaker.name = text(object, "name", what);
    speaker.currentEmbedding = floatArray(object, "currentEmbedding", what);
    speaker.duration = storedFloat(number(object, "duration", what), "duration", what);
    speaker.createdAt = timeMember(object, "createdAt", what);
    speaker.updatedAt = timeMember(object, "updatedAt", what);
    // Read apart from number() because a double cannot hold every 64-bit count exactly. A count
    // written as 1.0 is refused as a fraction type, and 9223372036854775808 as one past the signed
    // maximum.
    const Json& count = member(object, "updateCount", what);
    // An unsigned count past the signed range would read back negative.
    if (!count.is_number_integer() ||
        (count.is_number_unsigned() &&
         count.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        wrongType("updateCount", what, "an integer");
    }
    speaker.updateCount = count.get<std::int64_t>();
    const Json& raw = member(object, "rawEmbeddings", what);
    if (!raw.is_array()) wrongType("rawEmbeddings", what, "an array");
    for (const Json& entry : raw) speaker.rawEmbeddings.push_back(rawEmbeddingFromJson(entry));
    const Json& permanent = member(object, "isPermanent", what);
    if (!permanent.is_boolean()) wrongType("isPermanent", what, "a boolean");
    speaker.isPermanent = permanent.get<bool>();
    return speaker;
}

}  // namespace sonvale
