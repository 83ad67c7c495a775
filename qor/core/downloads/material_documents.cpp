#include "qor/core/downloads/material_documents.h"

#include <system_error>

#include <QFile>
#include <QXmlStreamReader>

#include "qor/core/common/pytext.h"

namespace fs = std::filesystem;

namespace qor::core {
namespace {

// Far above any material document; a larger file is not one of ours.
constexpr qint64 MAX_DOCUMENT_BYTES = 16ll << 20;

std::optional<QByteArray> read_document(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly) || file.size() > MAX_DOCUMENT_BYTES)
        return std::nullopt;
    QByteArray bytes = file.read(MAX_DOCUMENT_BYTES + 1);
    if (bytes.size() > MAX_DOCUMENT_BYTES || file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

// Every "filename" input's value; an element's file prefix, or else the nearest one around it,
// goes in front.
std::optional<std::vector<std::string>> materialx_files(const QByteArray& bytes)
{
    std::vector<std::string> files;
    std::vector<QString> prefixes{QString()};
    QXmlStreamReader xml(bytes);
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement: {
            const QXmlStreamAttributes attributes = xml.attributes();
            const QString prefix = attributes.hasAttribute(QStringLiteral("fileprefix"))
                ? attributes.value(QStringLiteral("fileprefix")).toString()
                : prefixes.back();
            prefixes.push_back(prefix);
            const QString value = attributes.value(QStringLiteral("value")).toString();
            if (xml.name() == QStringLiteral("input")
                && attributes.value(QStringLiteral("type")) == QStringLiteral("filename") && !value.isEmpty())
                files.push_back((prefix + value).toStdString());
            break;
        }
        case QXmlStreamReader::EndElement:
            prefixes.pop_back();
            break;
        default:
            break;
        }
    }
    if (xml.hasError())
        return std::nullopt;
    return files;
}

// Every asset path of a stage in text form, "@path@" or "@@@path@@@", outside comments and
// strings. None when a string or an asset path is left open.
std::optional<std::vector<std::string>> usd_asset_paths(const std::string& text)
{
    std::vector<std::string> paths;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '#') {
            i = text.find('\n', i);
            if (i == std::string::npos)
                break;
        } else if (c == '"' || c == '\'') {
            const std::string quote(text.compare(i, 3, std::string(3, c)) == 0 ? 3 : 1, c);
            std::size_t j = i + quote.size();
            for (;;) {
                if (j >= n || (quote.size() == 1 && text[j] == '\n'))
                    return std::nullopt;
                if (text[j] == '\\') {
                    j += 2;
                    continue;
                }
                if (text.compare(j, quote.size(), quote) == 0)
                    break;
                ++j;
            }
            i = j + quote.size();
        } else if (c == '@' && text.compare(i, 3, "@@@") == 0) {
            // Only "\@@@" is escaped inside; a backslash before anything else stays as written.
            std::string path;
            std::size_t j = i + 3;
            for (;;) {
                if (j >= n || text[j] == '\n')
                    return std::nullopt;
                if (text.compare(j, 4, "\\@@@") == 0) {
                    path += "@@@";
                    j += 4;
                    continue;
                }
                if (text.compare(j, 3, "@@@") == 0)
                    break;
                path += text[j++];
            }
            if (!path.empty())
                paths.push_back(std::move(path));
            i = j + 3;
        } else if (c == '@') {
            const std::size_t end = text.find_first_of("@\n", i + 1);
            if (end == std::string::npos || text[end] != '@')
                return std::nullopt;
            if (end > i + 1)
                paths.push_back(text.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            ++i;
        }
    }
    return paths;
}

// Whether `path` lies inside `folder`, both already in their lexically normal form.
bool inside(const fs::path& folder, const fs::path& path)
{
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

}  // namespace

std::optional<std::vector<std::string>> files_named_by(const fs::path& document)
{
    const std::string suffix = pytext::ascii_lower(document.extension().string());
    if (suffix != ".mtlx" && suffix != ".usda")
        return std::nullopt;
    const auto bytes = read_document(document);
    if (!bytes)
        return std::nullopt;
    if (suffix == ".mtlx")
        return materialx_files(*bytes);
    return usd_asset_paths(bytes->toStdString());
}

bool named_files_present(const fs::path& material_folder, const std::vector<fs::path>& documents)
{
    fs::path folder = material_folder.lexically_normal();
    if (folder.filename().empty())
        folder = folder.parent_path();  // "lib/x/" is the folder "lib/x"
    for (const fs::path& document : documents) {
        const auto named = files_named_by(document);
        if (!named)
            return false;
        for (const std::string& name : *named) {
            const fs::path file = (document.parent_path() / fs::path(name)).lexically_normal();
            std::error_code ec;
            if (!inside(folder, file) || !fs::is_regular_file(file, ec))
                return false;
        }
    }
    return true;
}

}  // namespace qor::core
