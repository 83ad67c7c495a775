#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// Keeps a copy of a generated material document for the check that loads every document
// in real MaterialX and USD readers (QOR_DOCUMENT_DUMP_DIR names the folder; unset: no copy).
inline void keep_for_readers(const std::filesystem::path& document, const std::string& as_name)
{
    const char* dir = std::getenv("QOR_DOCUMENT_DUMP_DIR");
    if (dir == nullptr || *dir == '\0')
        return;
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(document, std::filesystem::path(dir) / as_name,
                               std::filesystem::copy_options::overwrite_existing);
}
