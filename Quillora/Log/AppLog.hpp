#pragma once
// The application's own log: every line Quillora writes to the system log is filed under
// the application's reverse-DNS name, with one category per part ("HotkeyManager",
// "SystemVolume", ...). The engine files its lines under its own name.

#include <string>
#include <utility>

#include "Platform/Log/OsLog.hpp"

namespace quillora {

/// The application's reverse-DNS name, under which its own log lines are filed.
inline constexpr const char* logSubsystem = "com.quillora.app";

/// A logger of the application for one category.
inline oslog::Logger appLogger(std::string category) { return oslog::Logger(logSubsystem, std::move(category)); }

}  // namespace quillora
