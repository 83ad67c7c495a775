/*
 * Gives imported materials their ids, builds their folders and puts together their catalogue rows.
 * An id the library already uses is swapped for a free one, and MaterialFolders checks the id
 * again before it makes anything. Textures are copied into the build folder, install() moves the
 * whole to its place, and keep() has to follow, or the destructor removes what was installed.
 */
#include "qor/core/library/import_folders.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <QString>
#include <QUuid>

#include "qor/core/common/logging.h"
#include "qor/core/common/remove_tree.h"
#include "qor/core/library/layout.h"
#include "qor/core/settings/safety.h"
#include "qor/platform/file_copy.h"

QOR_LOGGER("qor.core.library")

namespace fs = std::filesystem;

namespace qor::core {

namespace {

// The longest safe material id.
constexpr std::size_t LONGEST_ID = 128;

// Only ASCII passes, so an accented letter breaks a run as a space does: "Café" becomes "caf".
bool is_slug_char(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9');
}

QString path_qstring(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

void refuse_link(const fs::path& folder)
{
    if (fs::is_symlink(fs::symlink_status(folder)))
        throw std::runtime_error("Refusing to import into a folder that is a link: " + folder.string());
}

// The first six lower-case hexadecimal digits of a random UUID.
std::string random_ending()
{
    return QUuid::createUuid().toString(QUuid::Id128).left(6).toStdString();
}

}  // namespace

std::string slug(std::string_view text)
{
    const QString lower = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower();
    std::string out;
    bool gap = false;
    for (const QChar c : lower) {
        if (is_slug_char(c)) {
            // A gap is only remembered, then written before the next kept character, so none lands
            // at either end: " Oak -- Wood!" becomes "oak_wood".
            if (gap && !out.empty())
                out += '_';
            gap = false;
            out += static_cast<char>(c.unicode());
        } else {
            gap = true;
        }
    }
    return out;
}

std::string make_material_id(std::string_view prefix, std::string_view name)
{
    // With "local_" the longest id is 6 + 115 + 1 + 6 = 128 characters, with "dcc_" it is 4 + 117
    // + 1 + 6 = 128.
    const std::size_t limit = prefix == DCC_ID_PREFIX ? DCC_SLUG_LIMIT : LOCAL_SLUG_LIMIT;
    std::string cut = slug(name).substr(0, limit);
    // The cut can fall right after a "_", which would double the one added below.
    while (!cut.empty() && cut.back() == '_')
        cut.pop_back();
    return std::string(prefix) + cut + "_" + random_ending();
}

const QRegularExpression& resolution_pattern()
{
    // To \b a "_" is a word character, so "oak-2k.png" carries a token and "oak_2k.png" does not.
    static const QRegularExpression re(QStringLiteral("\\b(1K|2K|4K|8K)\\b"),
                                       QRegularExpression::CaseInsensitiveOption
                                           | QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

std::string detect_resolution(const fs::path& folder)
{
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const QRegularExpressionMatch match = resolution_pattern().match(path_qstring(entry.path().filename()));
        if (match.hasMatch())
            return std::string(1, static_cast<char>(match.captured(1).at(0).unicode())) + "K";
    }
    return CUSTOM_RESOLUTION;
}

std::int64_t folder_size(const fs::path& folder)
{
    std::int64_t total = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        if (fs::is_regular_file(entry.symlink_status()))
            total += static_cast<std::int64_t>(entry.file_size());
    }
    return total;
}

bool is_readable_file_path(const fs::path& path)
{
    std::error_code ec;
    // A failed lookup gives false here, as the error code keeps status() from throwing.
    return path.is_absolute() && fs::is_regular_file(fs::status(path, ec));
}

namespace {

fs::path thumbnail_of(const fs::path& library_root, const std::string& id)
{
    return library_root / THUMBNAILS_FOLDER / (id + ".jpg");
}

// The material folder of an id, refused for an unsafe id, a link at its place, or a material
// or thumbnail there already.
fs::path checked_material_dir(const fs::path& library_root, const std::string& id)
{
    if (!is_safe_id(id))
        throw std::runtime_error("Refusing an unsafe material id: " + id);
    const fs::path material = library_root / "materials" / id;
    refuse_link(material);
    if (present(material) || present(thumbnail_of(library_root, id)))
        throw std::runtime_error("Refusing to import over what the library holds as " + id);
    return material;
}

bool in_use(const fs::path& library_root, const std::string& id)
{
    const fs::path material = library_root / "materials" / id;
    // The staging places count too: an import under way has no material folder yet, but its id is
    // taken.
    return present(material) || present(StagingFolder::staging_path(material))
        || present(StagingFolder::replaced_path(material)) || present(thumbnail_of(library_root, id));
}

}  // namespace

std::string unused_material_id(const fs::path& library_root, const std::string& id)
{
    // An unsafe id goes back unchanged and without a search; checked_material_dir() is what
    // refuses it.
    if (!is_safe_id(id) || !in_use(library_root, id))
        return id;
    // The id without its own random ending, when it has one.
    std::string base = id;
    // The ending is a "_" and six digits, 7 characters: in "local_oak_12ab9f" the last "_" is at 9
    // and 16 - 9 = 7, so "local_oak" is left.
    const auto underscore = base.rfind('_');
    if (underscore != std::string::npos && base.size() - underscore == 7
        && base.find_first_not_of("0123456789abcdef", underscore + 1) == std::string::npos)
        base.resize(underscore);
    // Leaves room for the new ending: 121 + 7 = 128.
    base.resize(std::min<std::size_t>(base.size(), LONGEST_ID - 7));
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::string candidate = base + "_" + random_ending();
        if (!in_use(library_root, candidate)) {
            qCInfo(lc, "The library holds a material %s already: the import takes the id %s", id.c_str(),
                   candidate.c_str());
            return candidate;
        }
    }
    throw std::runtime_error("No free material id like " + id + " in the library");
}

// Members are initialised in the order of their declaration, and the id is checked before m_build
// is constructed from the result. If making the textures folder throws, this class's destructor
// does not run, but that of m_build does.
MaterialFolders::MaterialFolders(const fs::path& library_root, const std::string& id)
    : m_id(id), m_thumbnails(library_root / THUMBNAILS_FOLDER), m_build(checked_material_dir(library_root, id))
{
    fs::create_directories(textures());
}

// Only a folder this object installed is removed here; one still being built is left to m_build. A
// failed removal is just logged, as a destructor must not throw.
MaterialFolders::~MaterialFolders()
{
    if (m_kept)
        return;
    if (m_installed && !remove_tree_best_effort(material()))
        qCWarning(lc, "Could not remove all of the unrecorded import %s", material().c_str());
}

fs::path MaterialFolders::thumbnail() const
{
    return m_thumbnails / (m_id + ".jpg");
}

void MaterialFolders::install()
{
    m_build.install_new();
    // Set only after the move succeeded: if install_new() throws, a folder standing there is not
    // this object's to remove.
    m_installed = true;
}

fs::path copy_texture(const fs::path& source, const fs::path& textures_dir)
{
    std::error_code ec;
    const fs::file_status status = fs::status(source, ec);
    // The status follows links, and a failed lookup is refused here as well. Opening a pipe
    // instead of a file could block the import.
    if (!fs::is_regular_file(status))
        throw std::runtime_error("Not a regular file: " + source.string());
    const fs::path target = textures_dir / source.filename();
    platform::copy_file_replacing(source, target);
    return target;
}

MaterialRecord ImportedMaterialRow::record() const
{
    Json maps = Json::array();
    for (const std::string& m : available_maps)
        maps.push_back(m);
    Json tag_list = Json::array();
    for (const std::string& t : tags)
        tag_list.push_back(t);
    MaterialRecord row = Json::object();
    row["id"] = id;
    row["source"] = "local";
    row["name"] = name;
    row["display_name"] = name;
    row["category"] = category;
    row["cache_path"] = cache_path.string();
    row["usda_path"] = usda_path.string();
    row["mtlx_path"] = mtlx_path.string();
    row["local_thumb_path"] = local_thumb_path.string();
    row["is_downloaded"] = 1;
    row["cached_resolution"] = resolution;
    row["cache_size_bytes"] = cache_size_bytes;
    row["available_maps"] = maps;
    row["resolutions"] = Json::array({resolution});
    row["tags"] = tag_list;
    return row;
}

}  // namespace qor::core
