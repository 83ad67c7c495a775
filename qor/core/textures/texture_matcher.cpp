/*
 * Walks the folder once to collect image candidates, then runs each rule of the table over that
 * list and keeps one winner per channel. classify does the work with score_stem and normal_note;
 * get_best_paths keeps only the paths of its result, so both give the same winners in the same
 * order.
 */
#include "qor/core/textures/texture_matcher.h"

#include <map>

#include "qor/core/settings/config.h"
#include "qor/core/common/pytext.h"
#include "qor/core/textures/texture_files.h"

namespace fs = std::filesystem;

namespace qor::core {

int TextureMatcher::score_stem(std::string_view stem, const TextureRule& rule)
{
    if (rule.matches_token(stem))
        return W_TOKEN;
    if (rule.matches_keyword(stem))
        return W_LOOSE;
    return 0;
}

std::string TextureMatcher::normal_note(std::string_view stem)
{
    const std::string lower = pytext::ascii_lower(stem);
    // This test comes first, so a stem with both marks, such as "wall_dx_gl", gives "DirectX".
    if (lower.find("dx") != std::string::npos)
        return "DirectX";
    if (lower.find("gl") != std::string::npos)
        return "OpenGL";
    return "";
}

nlohmann::ordered_map<std::string, TextureScore> TextureMatcher::classify(const fs::path& directory)
{
    struct Candidate {
        std::string path;
        std::string stem;
        std::size_t name_length;
    };
    std::vector<Candidate> files;
    for (const fs::path& file : texture_files::walk_files(directory)) {
        const std::string name = file.filename().string();
        const std::string ext = pytext::ascii_lower(texture_files::suffix(name));
        if (ALLOWED_TEXTURE_EXTENSIONS.count(ext) == 0)
            continue;
        files.push_back({texture_files::lexical_normal(file.string()), texture_files::stem(name),
                         pytext::length(name)});
    }

    nlohmann::ordered_map<std::string, TextureScore> best;
    // Name length of the current winner per rule id, kept in step with best because TextureScore
    // has no field for it.
    std::map<std::string, std::size_t> held_length;
    for (const TextureRule& rule : TEXTURE_RULES) {
        for (const Candidate& c : files) {
            const int score = score_stem(c.stem, rule);
            if (score == 0)
                continue;
            const auto it = best.find(rule.id);
            // A full tie keeps the file already held. With scores 10 and 10 and name lengths 14
            // and 12 the second file takes over; a score of 4 against a held 10 loses however
            // short the name is.
            const bool wins = it == best.end() || score > it->second.score
                || (score == it->second.score && c.name_length < held_length[rule.id]);
            if (!wins)
                continue;
            best[rule.id] = TextureScore{c.path, rule.id, score, rule.id == "normal" ? normal_note(c.stem) : ""};
            held_length[rule.id] = c.name_length;
        }
    }
    return best;
}

TextureSet TextureMatcher::get_best_paths(const fs::path& directory)
{
    TextureSet out;
    for (const auto& [channel, score] : classify(directory))
        out[channel] = score.path;
    return out;
}

}  // namespace qor::core
