#pragma once
// A description of the host the engine runs on, and the process's memory readings.
// On Linux: memory from /proc/self/status, the chip from /proc/cpuinfo (falling back to
// the machine model, then "UnknownChip"), the OS version from os-release and uname.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale {

class AppLogger;

namespace SystemInfo {

/// The operating system kernel as uname reports it.
struct Kernel {
    std::string name;     // "Linux"
    std::string release;  // "6.1.0-18-amd64"
};

namespace detail {
std::optional<Kernel> unameKernel();
long onlineProcessorCount();
long configuredProcessorCount();
std::optional<std::uint64_t> installedMemoryBytes();
}  // namespace detail

/// Where the host description comes from. Tests point single members at files or
/// functions of their own; everything else reads the running system.
struct Sources {
    std::filesystem::path processStatus{"/proc/self/status"};  // VmRSS and VmHWM, in kB
    std::filesystem::path cpuInfo{"/proc/cpuinfo"};            // first "model name"
    // The machine model, tried in order when the CPU has no model name (common on ARM).
    std::vector<std::filesystem::path> machineModel{"/sys/firmware/devicetree/base/model",
                                                    "/sys/class/dmi/id/product_name"};
    std::vector<std::filesystem::path> osRelease{"/etc/os-release", "/usr/lib/os-release"};
    std::function<std::optional<Kernel>()> kernel = detail::unameKernel;
    std::function<long()> activeProcessorCount = detail::onlineProcessorCount;  // online now
    std::function<long()> processorCount = detail::configuredProcessorCount;    // all configured
    std::function<std::optional<std::uint64_t>()> physicalMemory = detail::installedMemoryBytes;
};

#if defined(__aarch64__)
inline constexpr bool isAppleSilicon = true;  // built for arm64
inline constexpr bool isIntelMac = false;
#elif defined(__x86_64__)
inline constexpr bool isAppleSilicon = false;
inline constexpr bool isIntelMac = true;  // built for x86_64
#else
inline constexpr bool isAppleSilicon = false;
inline constexpr bool isIntelMac = false;
#endif

/// The processor the engine was built for: "arm64", "x86_64", ...
std::string_view architecture();

/// One line: "<OS> <version>, arch=..., chip=..., cores=<active>/<total>, mem=..., rosetta=false".
std::string summary();
std::string summary(const Sources& sources);

/// The distribution and kernel, e.g. "Debian GNU/Linux 12 (bookworm) (Kernel 6.1.0-18-amd64)".
std::string operatingSystemVersion(const Sources& sources);
/// The CPU's model name, else the machine model, else "UnknownChip".
std::string chipName(const Sources& sources);
/// A byte count in 1024-based units: "Zero KB", "512 bytes", "16 GB", "15.62 GB".
std::string formatMemoryByteCount(std::uint64_t bytes);

/// Resident memory of this process now / at its highest, or nullopt when unreadable.
std::optional<std::uint64_t> currentResidentMemoryBytes();
std::optional<std::uint64_t> currentResidentMemoryBytes(const Sources& sources);
std::optional<std::uint64_t> peakResidentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes(const Sources& sources);

/// Text of a small system file up to its first zero byte, invalid UTF-8 repaired and
/// surrounding whitespace trimmed; nullopt when unreadable or empty.
std::optional<std::string> readSystemText(const std::filesystem::path& path);

/// Logs "Host environment: " + summary() through the logger the first time any component
/// calls it in this process; later calls do nothing.
void logOnce(const AppLogger& logger);

}  // namespace SystemInfo
}  // namespace sonvale
