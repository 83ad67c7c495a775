/*
 * Asks the kernel for its name through uname, falling back to "Linux".
 */
#include "qor/platform/platform_info.h"

#include <sys/utsname.h>

namespace qor::platform {

std::string os_name()
{
    utsname info{};
    if (uname(&info) != 0 || info.sysname[0] == '\0')
        return "Linux";
    return info.sysname;
}

}  // namespace qor::platform
