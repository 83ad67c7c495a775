#include "qor/core/library/move_journal.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include "qor/core/common/json_text.h"
#include "qor/core/common/logging.h"
#include "qor/core/library/layout.h"
#include "qor/platform/atomic_file.h"

QOR_LOGGER("qor.core.library")

namespace fs = std::filesystem;

namespace qor::core::move_detail {

namespace {

std::string text_of(const Json& record, const char* key)
{
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string())
        throw std::runtime_error(std::string("the journal has no text \"") + key + "\"");
    return it->get<std::string>();
}

// Whether `path` is `dir` / one of the data folders, or an entry directly inside one: the only
// places a move ever takes entries from or puts them.
bool is_data_place(const fs::path& path, const fs::path& dir)
{
    const fs::path relative = path.lexically_relative(dir);
    std::vector<std::string> parts;
    for (const fs::path& part : relative)
        parts.push_back(part.string());
    if (parts.empty() || parts.size() > 2)
        return false;
    if (std::find_if(DATA_FOLDERS.begin(), DATA_FOLDERS.end(), [&](const char* n) { return parts[0] == n; })
        == DATA_FOLDERS.end())
        return false;
    return parts.size() == 1 || (parts[1] != "." && parts[1] != ".." && !parts[1].empty());
}

// A name directly inside a folder: no separator, not "." or "..".
bool is_plain_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string read_whole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::vector<fs::path> Plan::copy_folders() const
{
    std::set<fs::path> folders;
    for (const Step& step : steps) {
        if (step.copy)
            folders.insert(step.to.parent_path() / mark);
    }
    return {folders.begin(), folders.end()};
}

std::vector<std::pair<std::string, std::string>> Plan::rebase_roots() const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [from, to] : roots)
        out.emplace_back(from.string(), to.string());
    return out;
}

std::string journal_text(const Plan& plan, const char* state)
{
    Json steps = Json::array();
    for (const Step& step : plan.steps) {
        Json item = {{"from", step.from.string()}, {"to", step.to.string()}, {"copy", step.copy}};
        if (step.entries)
            item["entries"] = *step.entries;
        steps.push_back(std::move(item));
    }
    Json roots = Json::array();
    for (const auto& [from, to] : plan.roots)
        roots.push_back(Json::array({from.string(), to.string()}));
    Json record = {{"version", JOURNAL_VERSION},     {"state", state},   {"old", plan.old_dir.string()},
                   {"new", plan.new_dir.string()}, {"mark", plan.mark}, {"steps", steps},
                   {"roots", roots}};
    if (!plan.settings.empty())
        record["settings"] = plan.settings;
    json_text::DumpOptions options;
    options.indent = 2;
    return json_text::dumps(record, options);
}

Written read_journal(const fs::path& journal)
{
    const Json record = json_text::loads_object(read_whole(journal));
    Plan plan;
    const std::string state = text_of(record, "state");
    const auto version = record.find("version");
    if (version != record.end() && !version->is_number_integer())
        throw std::runtime_error("the journal's version is no number");
    std::optional<long long> written_by;
    if (version != record.end())
        written_by = version->get<long long>();
    plan.old_dir = text_of(record, "old");
    plan.new_dir = text_of(record, "new");
    plan.mark = text_of(record, "mark");
    if (const auto settings = record.find("settings"); settings != record.end()) {
        if (!settings->is_string())
            throw std::runtime_error("the journal's settings state is no text");
        plan.settings = settings->get<std::string>();
    }
    const auto steps = record.find("steps");
    const auto roots = record.find("roots");
    if (steps == record.end() || !steps->is_array() || roots == record.end() || !roots->is_array())
        throw std::runtime_error("the journal lists no steps");
    for (const Json& item : *steps) {
        if (!item.is_object())
            throw std::runtime_error("the journal holds a step that is no record");
        Step step{text_of(item, "from"), text_of(item, "to"), item.value("copy", false), std::nullopt};
        if (const auto entries = item.find("entries"); entries != item.end()) {
            if (!entries->is_array())
                throw std::runtime_error("the journal lists the entries of a step as no list");
            step.entries.emplace();
            for (const Json& name : *entries) {
                if (!name.is_string())
                    throw std::runtime_error("the journal names an entry that is no text");
                step.entries->push_back(name.get<std::string>());
            }
        }
        plan.steps.push_back(std::move(step));
    }
    for (const Json& item : *roots) {
        if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string())
            throw std::runtime_error("the journal holds a rebase root that is no pair");
        plan.roots.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
    }
    return {std::move(plan), state, written_by};
}

std::optional<std::string> refusal(const Written& written)
{
    const Plan& plan = written.plan;
    if (!plan.old_dir.is_absolute() || !plan.new_dir.is_absolute())
        return "the journal names a library folder that is not absolute";
    if (same_folder(plan.old_dir, plan.new_dir))
        return "the journal's old and new library folders are one folder: " + plan.old_dir.string() + ", "
            + plan.new_dir.string();
    if (const auto clash = data_folders_clash(plan.old_dir, plan.new_dir))
        return "the data of the journal's library folders would move into itself: the \"" + clash->name
            + "\" folder of " + (clash->of_old ? plan.old_dir : plan.new_dir).string() + " holds the other library's";
    if (!plan.mark.starts_with(MOVE_MARK) || !is_plain_name(plan.mark) || plan.mark.size() <= MOVE_MARK.size())
        return "the journal names no copy folder of a move";
    for (const Step& step : plan.steps) {
        if (!is_data_place(step.from, plan.old_dir) || !is_data_place(step.to, plan.new_dir)
            || step.from.lexically_relative(plan.old_dir) != step.to.lexically_relative(plan.new_dir))
            return "the journal holds a step outside the data folders: " + step.from.string();
        if (step.entries && !std::all_of(step.entries->begin(), step.entries->end(), is_plain_name))
            return "the journal names an entry that is no plain name";
    }
    return std::nullopt;
}

std::optional<std::string> foreign(const Written& written)
{
    if (written.version && *written.version != JOURNAL_VERSION)
        return "the journal was written by a program of another version (" + std::to_string(*written.version) + ")";
    for (const char* known : {COPYING, PLACING, STORING, UNDOING, CLEANING}) {
        if (written.state == known)
            return std::nullopt;
    }
    return "the journal holds the unknown state \"" + written.state + "\"";
}

void store_journal(const fs::path& journal, const std::string& text)
{
    fs::create_directories(journal.parent_path());
    platform::write_file_atomic(journal, text, fs::perms(0600));
}

void remove_journal(const fs::path& journal)
{
    std::error_code ec;
    fs::remove(journal, ec);
    if (ec)
        qCWarning(lc, "Could not remove the library move journal %s: %s", journal.c_str(), ec.message().c_str());
}

std::string settings_state(const fs::path& file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return "absent";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":"
        + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":"
        + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace qor::core::move_detail
