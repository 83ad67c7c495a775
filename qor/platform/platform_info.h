#pragma once

#include <string>

// Facts about the platform this build runs on.
namespace qor::platform {

// The tag sent to the maker's services and used to pick update payloads. A build for another
// system sends its own tag; a Linux build never asks for another system's files.
inline constexpr const char* PLATFORM_TAG = "linux";

// File name of the program's executable inside its installation folder.
inline constexpr const char* EXECUTABLE_NAME = "qorvane";

// The kernel's name for the operating system ("Linux").
std::string os_name();

}  // namespace qor::platform
