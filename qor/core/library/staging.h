#pragma once

#include <filesystem>

namespace qor::core {

// A material folder under construction. It is built beside its final place under a hidden
// name ("materials/.<name>.partial") and takes the final name only once it is complete, so
// that a try that fails, is stopped or is cut short by a crash never leaves anything that
// looks like a material. Unless installed, the folder goes with everything in it when the
// object goes.
class StagingFolder {
public:
    // Makes the staging folder for final_dir, emptying one an earlier try left behind.
    explicit StagingFolder(std::filesystem::path final_dir);
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    const std::filesystem::path& final_path() const { return m_final; }

    // Moves the finished folder to its final name. A folder already there is replaced only
    // once the new one is in place; it is put back when the move fails.
    void install();
    // Moves the finished folder to its final name, where nothing may stand yet: when something
    // does, throws std::filesystem::filesystem_error (EEXIST) and leaves it as it is.
    void install_new();

    // The hidden names a folder of this name goes by while it is built and while it is being
    // replaced.
    static std::filesystem::path staging_path(const std::filesystem::path& final_dir);
    static std::filesystem::path replaced_path(const std::filesystem::path& final_dir);

private:
    std::filesystem::path m_final;
    std::filesystem::path m_path;
    bool m_installed = false;
};

// Tidies what downloads and imports cut short by a crash left in a library: unfinished
// material folders (`materials/.<name>.partial`) and the archives of interrupted tries
// (`downloads/<id>_<res>-<fmt>.zip`) are removed, and a material folder caught halfway through
// being replaced is put back or its old copy removed. Only entries named as the program names
// them are touched, and never through a link. Call it only while no download or import runs:
// at start, before the window exists. Returns how many entries it removed or put back.
int sweep_interrupted_work(const std::filesystem::path& library_root);

}  // namespace qor::core
