#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qor::core {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The installation's client id as it may go into a header: "unknown" when the settings
// cannot give it, or when the stored id is not text or holds control characters (a
// hand-edited file must not add headers of its own).
std::string header_client_id();

// The identity headers of calls to the maker's services, a new list each call:
// X-QOR-Client-ID, X-QOR-Version, X-QOR-Platform. Never throws.
Headers get_headers();

}  // namespace qor::core
