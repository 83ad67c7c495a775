// Configure-time check of the trusted update keys: prints one line for each key given on the
// command line (64 hexadecimal digits each) that cannot be trusted, and fails when there is one.

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qor/core/selfupdate/ed25519.h"

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    int bad = 0;
    for (int i = 1; i < argc; ++i) {
        const std::size_t n = std::strlen(argv[i]);
        std::vector<std::uint8_t> bytes;
        for (std::size_t j = 0; j + 1 < n; j += 2)
            bytes.push_back(std::uint8_t(hex_value(argv[i][j]) * 16 + hex_value(argv[i][j + 1])));
        if (const std::optional<std::string> fault = qor::core::ed25519::public_key_fault(bytes)) {
            std::printf("trusted update key %s %s\n", argv[i], fault->c_str());
            ++bad;
        }
    }
    return bad == 0 ? 0 : 1;
}
