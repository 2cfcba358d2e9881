/*
 * Builds a one-line description of the host and reads the process's memory figures, from text
 * files and system calls. The public functions take a Sources value that names the files and
 * callbacks to use, and the overloads without it pass a default one. Files are read whole and
 * picked apart by small parsers that report missing or malformed data as nullopt; the describing
 * functions answer that with the next source or a fixed word. Nothing is cached here, so each call
 * reads its sources again.
 */
#include "Sonvale/Shared/SystemInfo.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/SystemInfoReporter.hpp"

namespace sonvale::SystemInfo {

namespace {

constexpr std::string_view whitespace = " \t\r\n\f\v";

// The result is a view into the caller's text, which must outlive it. Blank or empty text gives an
// empty view; without the early return, npos would reach substr, which throws.
std::string_view trimmed(std::string_view text) {
    auto first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(whitespace);
    return text.substr(first, last - first + 1);
}

// Reads up to the end of the stream instead of asking for the file size first, since files under
// /proc commonly report a size of zero. An empty file gives an empty string, not nullopt.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return contents;
}

// Replaces every byte that does not start a well-formed UTF-8 sequence by U+FFFD.
std::string repairedUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
        unsigned char lead = byte(i);
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead < 0x80) length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 followed by a byte below A0 would be an overlong form of a shorter sequence, and
            // ED followed by one above 9F would be a surrogate half.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // F0 followed by a byte below 90 is overlong again, and F4 followed by one above 8F
            // lies past U+10FFFF.
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        // A lead byte that matched no case still has length 0, and a sequence cut off by the end
        // of the text fails here too. Testing this first keeps byte(i + k) inside the view.
        bool valid = length > 0 && i + length <= bytes.size();
        for (size_t k = 1; valid && k < length; ++k) {
            unsigned char c = byte(i + k);
            valid = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            // This is U+FFFD in UTF-8. Only one byte is skipped, so the bytes after it are
            // examined afresh: E2 82 41 gives two replacement characters and then "A".
            out += "\xEF\xBF\xBD";
            i += 1;
        }
    }
    return out;
}

// The value of the first "key: value" line whose key is `key` (status and cpuinfo files).
std::optional<std::string> colonField(const std::string& contents, std::string_view key) {
    std::istringstream lines(contents);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first colon splits the line, so a value may hold colons itself.
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The key is trimmed before comparing because cpuinfo pads its keys with tabs in front of
        // the colon.
        if (trimmed(std::string_view(line).substr(0, colon)) != key) continue;
        return std::string(trimmed(std::string_view(line).substr(colon + 1)));
    }
    return std::nullopt;
}

// A "VmRSS:   1234 kB" line of /proc/<pid>/status, in bytes.
std::optional<std::uint64_t> statusKilobytes(const std::filesystem::path& status, std::string_view key) {
    auto contents = readWholeFile(status);
    if (!contents) return std::nullopt;
    auto value = colonField(*contents, key);
    if (!value) return std::nullopt;
    std::istringstream in(*value);
    std::uint64_t kilobytes = 0;
    std::string unit;
    // Both a number and the unit "kB" must be present, so a line with another unit is refused
    // instead of being scaled wrongly. "1234 kB" gives 1234 * 1024 = 1263616.
    if (!(in >> kilobytes >> unit) || unit != "kB") return std::nullopt;
    return kilobytes * 1024;
}

// os-release values may be quoted and may hold backslash escapes.
std::string unquoted(std::string_view value) {
    value = trimmed(value);
    // Quotes are removed only as a matching pair. The size check keeps a single quote character
    // from counting as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // Skips the backslash and keeps the character after it as it stands. A backslash at the
        // very end has nothing to escape and is kept.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

// The first readable file that names a system wins; one with neither PRETTY_NAME nor NAME passes
// the search on to the next path. Within a file PRETTY_NAME is preferred to NAME plus version,
// whatever the order of the lines.
std::optional<std::string> distribution(const Sources& sources) {
    for (const auto& path : sources.osRelease) {
        auto contents = readWholeFile(path);
        if (!contents) continue;
        std::string pretty, name, version;
        std::istringstream lines(*contents);
        std::string line;
        while (std::getline(lines, line)) {
            auto equals = line.find('=');
            if (equals == std::string::npos || line.starts_with('#')) continue;
            std::string_view key = trimmed(std::string_view(line).substr(0, equals));
            std::string value = unquoted(std::string_view(line).substr(equals + 1));
            // VERSION beats VERSION_ID in either order: VERSION_ID only fills a version that is
            // still empty, while VERSION overwrites what is there.
            if (key == "PRETTY_NAME") pretty = value;
            else if (key == "NAME") name = value;
            else if (key == "VERSION" || (key == "VERSION_ID" && version.empty())) version = value;
        }
        if (!pretty.empty()) return pretty;
        if (!name.empty()) return version.empty() ? name : name + " " + version;
    }
    return std::nullopt;
}

// "1000.5" -> "1,000.5".
std::string groupedThousands(std::string_view digits) {
    // Without a point find gives npos, and min turns that into the full length, so the whole text
    // counts as the integer part.
    size_t integerEnd = std::min(digits.find('.'), digits.size());
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the integer digits still to come are a multiple of three. For
        // "1000.5" integerEnd is 4, so the only comma lands before index 1.
        if (i > 0 && i < integerEnd && (integerEnd - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

namespace detail {

std::optional<Kernel> unameKernel() {
    utsname names{};
    if (uname(&names) != 0) return std::nullopt;
    return Kernel{names.sysname, names.release};
}

long onlineProcessorCount() { return sysconf(_SC_NPROCESSORS_ONLN); }
long configuredProcessorCount() { return sysconf(_SC_NPROCESSORS_CONF); }

std::optional<std::uint64_t> installedMemoryBytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGE_SIZE);
    // sysconf reports failure as -1, which has to be caught before the casts below would turn it
    // into a huge unsigned number.
    if (pages <= 0 || pageSize <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace detail

// The preprocessor picks the answer from the build target, so a 32-bit x86 build reports "i386"
// even on a 64-bit machine.
std::string_view architecture() {
#if defined(__aarch64__)
    return "arm64";
#elif defined(__x86_64__)
    return "x86_64";
#elif defined(__i386__)
    return "i386";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

std::optional<std::string> readSystemText(const std::filesystem::path& path) {
    auto contents = readWholeFile(path);
    if (!contents) return std::nullopt;
    // This view points into contents and the trimmed one into repaired, so the result is copied
    // into a string of its own before both locals go away.
    std::string_view text(*contents);
    text = text.substr(0, text.find('\0'));  // device-tree strings end with a zero byte
    std::string repaired = repairedUtf8(text);
    std::string_view value = trimmed(repaired);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::string chipName(const Sources& sources) {
    if (auto cpuInfo = readWholeFile(sources.cpuInfo)) {
        // An empty model name counts as a missing one and falls through to the machine model. The
        // text is repaired here because colonField works on the raw bytes of the file.
        if (auto model = colonField(*cpuInfo, "model name"); model && !model->empty()) return repairedUtf8(*model);
    }
    for (const auto& path : sources.machineModel) {
        if (auto model = readSystemText(path)) return *model;
    }
    return "UnknownChip";
}

std::string operatingSystemVersion(const Sources& sources) {
    auto release = distribution(sources);
    // Calling an empty std::function would throw, so an unset callback is treated as a source
    // without an answer.
    auto kernel = sources.kernel ? sources.kernel() : std::nullopt;
    if (release && kernel) return *release + " (Kernel " + kernel->release + ")";
    if (release) return *release;
    if (kernel) return "Kernel " + kernel->release;
    return "Unknown";
}

// KB are written whole, MB with up to one decimal and larger units with up to two. Below 1024
// bytes the exact count is written.
std::string formatMemoryByteCount(std::uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return groupedThousands(std::to_string(bytes)) + " bytes";

    static constexpr std::array<const char*, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr std::array<int, 6> fractionDigits{0, 1, 2, 2, 2, 2};
    size_t unit = 0;
    double value = static_cast<double>(bytes) / 1024.0;
    // 1023.96 MB would round to "1024.0 MB": write it in the next unit instead.
    while (unit + 1 < units.size()) {
        // Rounds as the final text will, to this unit's own precision. 1048575 bytes are 1023.999
        // KB, which rounds to 1024, so the loop moves on and the result is "1 MB".
        double scale = std::pow(10.0, fractionDigits[unit]);
        if (std::round(value * scale) / scale < 1024.0) break;
        value /= 1024.0;
        ++unit;
    }
    std::string digits = formatString("%.*f", fractionDigits[unit], value);
    // Trailing zeros go only when there is a point: "1.50" becomes "1.5" and "16.00" becomes "16",
    // while "100" keeps its zeros.
    if (auto point = digits.find('.'); point != std::string::npos) {
        while (digits.back() == '0') digits.pop_back();
        if (digits.back() == '.') digits.pop_back();
    }
    return groupedThousands(digits) + " " + units[unit];
}

std::string summary() { return summary(Sources{}); }

std::string summary(const Sources& sources) {
    // Only the kernel's name is used from this reading. operatingSystemVersion asks the callback
    // again for the release, so it runs twice for each summary.
    auto kernel = sources.kernel ? sources.kernel() : std::nullopt;
    std::string system = kernel && !kernel->name.empty() ? kernel->name : "Linux";
    long active = sources.activeProcessorCount ? sources.activeProcessorCount() : 0;
    long total = sources.processorCount ? sources.processorCount() : 0;
    auto memory = sources.physicalMemory ? sources.physicalMemory() : std::nullopt;

    std::string line = system + " " + operatingSystemVersion(sources);
    line += ", arch=";
    line += architecture();
    line += ", chip=" + chipName(sources);
    line += ", cores=" + std::to_string(active) + "/" + std::to_string(total);
    // Memory that could not be read is passed on as 0 and appears as "Zero KB".
    line += ", mem=" + formatMemoryByteCount(memory.value_or(0));
    // Whether the process runs translated from another architecture: no such layer here.
    line += ", rosetta=false";
    return line;
}

std::optional<std::uint64_t> currentResidentMemoryBytes() { return currentResidentMemoryBytes(Sources{}); }
std::optional<std::uint64_t> currentResidentMemoryBytes(const Sources& sources) {
    return statusKilobytes(sources.processStatus, "VmRSS");
}

std::optional<std::uint64_t> peakResidentMemoryBytes() { return peakResidentMemoryBytes(Sources{}); }
// VmHWM is the high-water mark the kernel itself keeps, so no sampling over time is needed to know
// the peak.
std::optional<std::uint64_t> peakResidentMemoryBytes(const Sources& sources) {
    return statusKilobytes(sources.processStatus, "VmHWM");
}

// The once-only flag lives in the shared reporter, so all callers count together and the line goes
// to the logger of whichever comes first.
void logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logOnce(logger); }

}  // namespace sonvale::SystemInfo
