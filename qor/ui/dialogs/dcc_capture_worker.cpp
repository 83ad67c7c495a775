/*
 * Turns a captured payload into a library material. import first filters the payload's textures
 * and constants, copies the texture files into a new material folder, normalises and sorts the
 * copies, and gathers maps, constants, resolution and swatch into one Gathered for the shared
 * finish. The helpers that filter and format the payload accept JSON of any shape, and the import
 * dialog uses some of them to show the same capture before it is imported.
 */
#include "qor/ui/dialogs/dcc_capture_worker.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/downloads/cache_manager.h"
#include "qor/core/textures/texture_convert.h"
#include "qor/core/textures/texture_matcher.h"
#include "qor/ui/dialogs/import_rules.h"

// The same category as the import dialog's, so the messages of both appear under one name.
QOR_LOGGER("qor.ui.dcc_import_dialog")

namespace fs = std::filesystem;

namespace qor::ui {

namespace {

bool is_number(const core::Json& value)
{
    return value.is_number();  // a flag is no number here
}

// An empty list passes as well.
bool is_number_list(const core::Json& value)
{
    return value.is_array() && std::all_of(value.begin(), value.end(), is_number);
}

std::string fixed(double value, int decimals)
{
    // Room for any finite double at the few decimals used here: the largest has 309 digits before
    // the point, besides a sign. to_chars ignores the locale, so the decimal mark is a point on
    // every system.
    std::array<char, 400> buf{};
    const auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
    if (ec != std::errc())
        return core::json_text::float_repr(value);
    return std::string(buf.data(), end);
}

// Python's repr() of a JSON value, as its str() shows the items of a list or a map.
std::string python_repr(const core::Json& value);

// A text stands bare at the top level but is quoted inside a list or a map, because python_repr
// calls itself for the nested items.
std::string python_str(const core::Json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    return python_repr(value);
}

// Recurses through lists and maps: [1, true, null] gives "[1, True, None]". Kinds without a JSON
// text form, such as binary, give an empty text.
std::string python_repr(const core::Json& value)
{
    switch (value.type()) {
    case core::Json::value_t::null:
        return "None";
    case core::Json::value_t::boolean:
        return value.get<bool>() ? "True" : "False";
    case core::Json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    case core::Json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    case core::Json::value_t::number_float:
        return core::json_text::float_repr(value.get<double>());
    case core::Json::value_t::string:
        return core::pytext::repr(value.get<std::string>());
    case core::Json::value_t::array: {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i)
            out += (i ? ", " : "") + python_repr(value[i]);
        return out + "]";
    }
    case core::Json::value_t::object: {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            out += (first ? "" : ", ") + core::pytext::repr(key) + ": " + python_repr(item);
            first = false;
        }
        return out + "}";
    }
    default:
        return "";
    }
}

int channel_value(double item)
{
    const double scaled = std::trunc(item * 255.0);
    // Written as a negation so that NaN lands here too. Both limits are tested before the cast,
    // which would be undefined for a value outside int. For example, 0.5 gives 127.5 and so 127,
    // and 1.7 gives 433 and so 255.
    if (!(scaled > 0.0))
        return 0;
    return scaled >= 255.0 ? 255 : static_cast<int>(scaled);
}

}  // namespace

// import itself reports only steps 0 and 1. The shared finish relies on the list ending with its
// own steps, so a change of order or wording there stops the build.
static_assert(MaterialImportWorker::ends_with_finish_steps(DCCCaptureWorker::IMPORT_STEPS));

DCCCaptureWorker::DCCCaptureWorker(const core::Database& db, core::Json payload, std::string material_id,
                                   std::string name, std::string category, std::vector<std::string> tags,
                                   QObject* parent)
    : MaterialImportWorker(db, std::move(material_id), std::move(name), std::move(category), std::move(tags),
                           IMPORT_STEPS, lc(), "DCC capture import", parent)
    , m_payload(std::move(payload))
{
}

void DCCCaptureWorker::import()
{
    const core::Json textures = capture_textures(m_payload);
    Gathered gathered;
    gathered.constants = capture_constants(m_payload);

    step(0);
    const fs::path root = fs::absolute(core::get_library_dir());
    MaterialFolders folders(root, claim_unused_id(root));
    core::TextureSet copied;
    for (const auto& [slot, path_value] : textures.items()) {
        const std::string path_text = path_value.get<std::string>();
        const fs::path source(path_text);
        std::error_code ec;
        // A relative path is not looked up at all, since it would be resolved against this
        // process's working directory and not the capturing program's.
        const fs::file_status status = source.is_absolute() ? fs::status(source, ec) : fs::file_status();
        // Not found is tested before ec because a missing file may set ec as well. A missing
        // texture is skipped with a warning, while any other failure to examine one, such as a
        // denied folder, ends the import.
        if (!source.is_absolute() || status.type() == fs::file_type::not_found) {
            qCWarning(lc, "Texture not found, skipping: %s", path_text.c_str());
            continue;
        }
        if (ec)
            throw fs::filesystem_error("cannot examine", source, ec);
        copied[slot] = copy_texture(source, folders.textures()).string();
    }

    step(1);
    // With nothing copied the maps stay empty and the material rests on its constants alone.
    if (!copied.empty()) {
        // Normalising comes first because it can add to the folder, and the matcher should see the
        // result.
        core::texture_convert::normalize_textures(folders.textures());
        core::TextureSet detected = core::TextureMatcher::get_best_paths(folders.textures());
        // If the matcher recognises nothing, the capture's own slot names decide which map is
        // which.
        gathered.maps = detected.empty() ? copied : std::move(detected);
    }
    gathered.resolution = detect_resolution(folders.textures());
    gathered.swatch = swatch_color(gathered.constants);

    finish(folders, gathered);
}

core::Json capture_textures(const core::Json& payload)
{
    core::Json out = core::Json::object();
    if (!payload.is_object())
        return out;
    const auto it = payload.find("textures");
    if (it == payload.end() || !it->is_object())
        return out;
    for (const auto& [slot, path] : it->items()) {
        if (path.is_string() && !path.get<std::string>().empty())
            out[slot] = path;
    }
    return out;
}

core::Json capture_constants(const core::Json& payload)
{
    core::Json out = core::Json::object();
    if (!payload.is_object())
        return out;
    const auto it = payload.find("params");
    if (it == payload.end() || !it->is_object())
        return out;
    for (const auto& [slot, value] : it->items()) {
        if (is_number(value) || is_number_list(value))
            out[slot] = value;
        else
            qCWarning(lc, "Dropping constant %s: not a number or a list of numbers", slot.c_str());
    }
    return out;
}

std::optional<QColor> swatch_color(const core::Json& constants)
{
    if (!constants.is_object() || (!constants.contains("diffuse") && !constants.contains("base_color")))
        return std::nullopt;
    const auto base = constants.find("base_color");
    // A base_color of a wrong but non-empty kind, such as a text, is chosen here and then rejected
    // below, without a second try at diffuse. [0, 0, 0] is not empty, so black is kept. The
    // expression yields a temporary, whose life the reference extends to the end of the function.
    const core::Json& colour = base != constants.end() && core::pytext::truthy(*base)
        ? *base
        : constants.value("diffuse", core::Json());
    if (!colour.is_array() || colour.size() < 3)
        return std::nullopt;
    // Only the first three entries are checked and used; a fourth, such as an alpha, plays no
    // part.
    for (std::size_t k = 0; k < 3; ++k) {
        if (!is_number(colour[k]))
            return std::nullopt;
    }
    return QColor(channel_value(colour[0].get<double>()), channel_value(colour[1].get<double>()),
                  channel_value(colour[2].get<double>()));
}

QString format_param(const core::Json& value)
{
    if (value.is_array() && value.size() >= 3 && is_number(value[0]) && is_number(value[1]) && is_number(value[2])) {
        return QString::fromStdString("(" + fixed(value[0].get<double>(), 3) + ", " + fixed(value[1].get<double>(), 3)
                                      + ", " + fixed(value[2].get<double>(), 3) + ")");
    }
    if (value.is_number_float())
        return QString::fromStdString(fixed(value.get<double>(), 4));
    return QString::fromStdString(python_str(value));
}

}  // namespace qor::ui
