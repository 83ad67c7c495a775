#include "qor/core/selfupdate/update_keys.h"

#include "qor/build_config.h"
#include "qor/core/common/pytext.h"

namespace qor::core::update_keys {

std::vector<std::string> parse_key_list(std::string_view text)
{
    std::vector<std::string> keys;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string key = pytext::strip(text.substr(start, end - start));
        if (!key.empty())
            keys.push_back(std::move(key));
        start = end + 1;
    }
    return keys;
}

const std::vector<std::string>& TRUSTED_KEYS()
{
    static const std::vector<std::string> keys = parse_key_list(qor::build::UPDATE_PUBLIC_KEYS);
    return keys;
}

}  // namespace qor::core::update_keys
