// Prints the shelf document the installer writes for Houdini, byte for byte, so the Houdini
// client's tests can check that the client module carries the same document.
#include <cstdio>
#include <string_view>

#include "qor/server/installer.h"

int main()
{
    const std::string_view xml = qor::server::shelf_xml();
    return std::fwrite(xml.data(), 1, xml.size(), stdout) == xml.size() ? 0 : 1;
}
