/*
 * Builds the identity headers for outgoing calls; asking for the client id may create and save
 * one, and a failure there becomes "unknown".
 */
#include "qor/core/settings/telemetry.h"

#include "qor/core/settings/config.h"
#include "qor/core/common/pytext.h"
#include "qor/core/settings/user_config.h"
#include "qor/platform/platform_info.h"

namespace qor::core {

std::string header_client_id()
{
    try {
        const std::string id = get_user_config().get_client_id();
        if (!pytext::is_valid_utf8(id))
            return "unknown";
        // Read as unsigned, since bytes of non-ASCII text would be negative as signed char and
        // fall below 0x20.
        for (const unsigned char c : id)
            if (c < 0x20 || c == 0x7f)
                return "unknown";
        return id;
    } catch (...) {
        return "unknown";
    }
}

Headers get_headers()
{
    return {
        {"X-QOR-Client-ID", header_client_id()},
        {"X-QOR-Version", VERSION},
        {"X-QOR-Platform", qor::platform::PLATFORM_TAG},
    };
}

}  // namespace qor::core
