// A start's writes to the catalogue in a process of its own, which then ends as a kill ends it
// (its connections never closed) or by closing the catalogue, as a quit does.
//
//   qor_catalogue_child CATALOGUE WORK END
//
// WORK: "sync:<letter>" stores the whole ambientCG catalogue as a sync does, its names and texts
// marked with the letter (so that another letter rewrites every row), under the fingerprint
// "print-<letter>"; "restamp:<letter>" stamps the rows of that sync again, as a start over an
// unchanged catalogue does (the mark checked first, the stamp written afterwards). END: "kill" or
// "close". Exit status 0 when the work was done and the catalogue closed; 3 when a restamp found
// no matching sync.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "qor/core/catalogue/database.h"

namespace {

constexpr int MATERIALS = 5000;

std::vector<qor::core::MaterialRecord> records(char letter)
{
    std::vector<qor::core::MaterialRecord> out;
    out.reserve(MATERIALS);
    const std::string mark(1, letter);
    for (int i = 0; i < MATERIALS; ++i) {
        const std::string id = "Tiles" + std::to_string(10000 + i);
        out.push_back({{"id", id},
                       {"source", "ambientcg"},
                       {"name", id + " " + mark},
                       {"display_name", "Tiles " + std::to_string(i) + " " + mark},
                       {"category", "Tiles"},
                       {"sub_category", ""},
                       {"tags", qor::core::Json::array({"tiles", "floor", mark})},
                       {"resolutions", qor::core::Json::array({"1K", "2K", "4K"})},
                       {"available_maps", qor::core::Json::array({"Color", "Roughness", "NormalGL"})},
                       {"preview_url", "https://example.invalid/" + id + ".png"},
                       {"download_count", i},
                       {"metadata", {{"text", std::string(600, letter)}}}});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: qor_catalogue_child CATALOGUE WORK END\n");
        return 2;
    }
    const std::string work = argv[2];
    const std::string end = argv[3];
    const char letter = work.back();
    const std::string print = std::string("print-") + letter;
    int status = 0;
    {
        qor::core::Database db(argv[1]);
        if (work.starts_with("sync:")) {
            db.upsert_synced_catalogue("ambientcg", records(letter), {print, MATERIALS, MATERIALS});
        } else if (work.starts_with("restamp:")) {
            if (db.restamp_synced_catalogue_later("ambientcg", print))
                db.settle_restamp();
            else
                status = 3;
        } else {
            std::fprintf(stderr, "unknown work %s\n", work.c_str());
            return 2;
        }
        if (end == "kill")
            std::raise(SIGKILL);
    }
    return status;
}
