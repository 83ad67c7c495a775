#include "qor/core/downloads/material_documents.h"

#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <QFile>
#include <QXmlStreamReader>

#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"

QOR_LOGGER("qor.core.cache_manager")

namespace fs = std::filesystem;

namespace qor::core {
namespace {

using Visit = std::function<bool(const std::string& name)>;

// How reading one document ends: read (every name handed on, or the visitor stopped it), or
// refused, with the reason.
struct Reading {
    std::optional<std::string> refused;

    static Reading refuse(std::string why)
    {
        Reading r;
        r.refused = std::move(why);
        return r;
    }
};

// The names of one document on their way to the visitor, each counted against the bounds
// before it is handed on.
class Names {
public:
    explicit Names(const Visit& visit) : m_visit(visit) {}

    // Refuses a name longer than a path can be before it is built (`length` is a lower bound
    // of its bytes, such as its UTF-16 length).
    static std::optional<std::string> too_long(std::size_t length)
    {
        if (length > MAX_NAMED_PATH_BYTES)
            return "a name in it is longer than " + std::to_string(MAX_NAMED_PATH_BYTES) + " bytes";
        return std::nullopt;
    }

    // Counts the name and hands it on: nothing while reading goes on, else how it ends.
    std::optional<Reading> take(const std::string& name)
    {
        if (auto refused = too_long(name.size()))
            return Reading::refuse(std::move(*refused));
        if (++m_count > MAX_NAMED_FILES)
            return Reading::refuse("it names more than " + std::to_string(MAX_NAMED_FILES) + " files");
        m_bytes += name.size();
        if (m_bytes > MAX_NAMED_BYTES)
            return Reading::refuse("the files it names have more than " + std::to_string(MAX_NAMED_BYTES >> 20)
                                   + " MiB of names between them");
        if (!m_visit(name))
            return Reading{};
        return std::nullopt;
    }

private:
    const Visit& m_visit;
    std::size_t m_count = 0;
    std::size_t m_bytes = 0;
};

std::string too_large()
{
    return "it is larger than " + std::to_string(MAX_DOCUMENT_BYTES >> 20) + " MiB";
}

// The document opened for reading, when it is a regular file (or a link to one) within the
// size bound; else null, with the reason in `why`.
std::unique_ptr<QFile> open_document(const fs::path& path, std::string& why)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        why = "it is not a regular file";
        return nullptr;
    }
    auto file = std::make_unique<QFile>(QString::fromStdString(path.string()));
    if (!file->open(QIODevice::ReadOnly)) {
        why = "it cannot be opened: " + file->errorString().toStdString();
        return nullptr;
    }
    if (file->size() > qint64(MAX_DOCUMENT_BYTES)) {
        why = too_large();
        return nullptr;
    }
    return file;
}

// Every "filename" input's value; an element's file prefix, or else the nearest one around it,
// goes in front. The file is read as the parse goes, so a refusal comes before the rest is
// read; the prefixes of the open elements share their text.
Reading materialx_files(QFile& file, Names& names)
{
    std::vector<QString> prefixes{QString()};
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (file.pos() > qint64(MAX_DOCUMENT_BYTES))
            return Reading::refuse(too_large());  // it grew while being read
        switch (token) {
        case QXmlStreamReader::DTD:
            // Its entities would be expanded into values before they could be counted.
            return Reading::refuse("it has a document type declaration");
        case QXmlStreamReader::StartElement: {
            if (prefixes.size() > static_cast<std::size_t>(MAX_ELEMENT_DEPTH))
                return Reading::refuse("its elements nest deeper than " + std::to_string(MAX_ELEMENT_DEPTH));
            const QXmlStreamAttributes attributes = xml.attributes();
            const QString prefix = attributes.hasAttribute(QStringLiteral("fileprefix"))
                ? attributes.value(QStringLiteral("fileprefix")).toString()
                : prefixes.back();
            prefixes.push_back(prefix);
            const QStringView value = attributes.value(QStringLiteral("value"));
            if (xml.name() != QStringLiteral("input")
                || attributes.value(QStringLiteral("type")) != QStringLiteral("filename") || value.isEmpty())
                break;
            if (auto refused = Names::too_long(static_cast<std::size_t>(prefix.size() + value.size())))
                return Reading::refuse(std::move(*refused));
            if (auto end = names.take((prefix + value.toString()).toStdString()))
                return *end;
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
        return Reading::refuse("it does not parse: " + xml.errorString().toStdString());
    return {};
}

// Every asset path of a stage in text form, "@path@" or "@@@path@@@", outside comments and
// strings. Refused when a string or an asset path is left open.
Reading usd_asset_paths(std::string_view text, Names& names)
{
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '#') {
            i = text.find('\n', i);
            if (i == std::string_view::npos)
                break;
        } else if (c == '"' || c == '\'') {
            const std::string quote(text.compare(i, 3, std::string(3, c)) == 0 ? 3 : 1, c);
            std::size_t j = i + quote.size();
            for (;;) {
                if (j >= n || (quote.size() == 1 && text[j] == '\n'))
                    return Reading::refuse("a string in it is left open");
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
                    return Reading::refuse("an asset path in it is left open");
                if (auto refused = Names::too_long(path.size()))
                    return Reading::refuse(std::move(*refused));
                if (text.compare(j, 4, "\\@@@") == 0) {
                    path += "@@@";
                    j += 4;
                    continue;
                }
                if (text.compare(j, 3, "@@@") == 0)
                    break;
                path += text[j++];
            }
            if (!path.empty()) {
                if (auto end = names.take(path))
                    return *end;
            }
            i = j + 3;
        } else if (c == '@') {
            const std::size_t end = text.find_first_of("@\n", i + 1);
            if (end == std::string_view::npos || text[end] != '@')
                return Reading::refuse("an asset path in it is left open");
            if (end > i + 1) {
                if (auto refused = Names::too_long(end - i - 1))
                    return Reading::refuse(std::move(*refused));
                if (auto stop = names.take(std::string(text.substr(i + 1, end - i - 1))))
                    return *stop;
            }
            i = end + 1;
        } else {
            ++i;
        }
    }
    return {};
}

// Whether `path` lies inside `folder`, both already in their lexically normal form.
bool inside(const fs::path& folder, const fs::path& path)
{
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

}  // namespace

bool for_each_named_file(const fs::path& document, const Visit& visit)
{
    const std::string suffix = pytext::ascii_lower(document.extension().string());
    Reading reading;
    Names names(visit);
    std::string why;
    if (suffix != ".mtlx" && suffix != ".usda") {
        reading = Reading::refuse("it is neither MaterialX nor a USD stage in text form");
    } else if (const std::unique_ptr<QFile> file = open_document(document, why); !file) {
        reading = Reading::refuse(std::move(why));
    } else if (suffix == ".mtlx") {
        reading = materialx_files(*file, names);
    } else {
        const QByteArray bytes = file->read(qint64(MAX_DOCUMENT_BYTES) + 1);
        if (file->error() != QFileDevice::NoError)
            reading = Reading::refuse("it cannot be read: " + file->errorString().toStdString());
        else if (bytes.size() > qsizetype(MAX_DOCUMENT_BYTES))
            reading = Reading::refuse(too_large());
        else
            reading = usd_asset_paths(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), names);
    }
    if (reading.refused) {
        qCWarning(lc, "Material document %s not read: %s", document.c_str(), reading.refused->c_str());
        return false;
    }
    return true;
}

bool named_files_present(const fs::path& material_folder, const std::vector<fs::path>& documents)
{
    fs::path folder = material_folder.lexically_normal();
    if (folder.filename().empty())
        folder = folder.parent_path();  // "lib/x/" is the folder "lib/x"
    for (const fs::path& document : documents) {
        bool present = true;
        const bool read = for_each_named_file(document, [&](const std::string& name) {
            const fs::path file = (document.parent_path() / fs::path(name)).lexically_normal();
            std::error_code ec;
            present = inside(folder, file) && fs::is_regular_file(file, ec);
            return present;
        });
        if (!read || !present)
            return false;
    }
    return true;
}

}  // namespace qor::core
