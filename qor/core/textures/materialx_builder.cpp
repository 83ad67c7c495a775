/*
 * Turns a material's texture paths and constant values into a MaterialX document and writes it to
 * disk. The element tree is built first, then serialised, and the output file is opened only once
 * the whole text exists, so a rejected constant leaves an earlier file untouched. Inside the tree,
 * image nodes feed one standard_surface shader, which a surfacematerial node refers to. Nodes are
 * linked by name, so every name comes from the same cleaned material id. Where an image and a
 * constant aim at the same shader input, the image wins.
 */
#include "qor/core/textures/materialx_builder.h"

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "qor/core/settings/config.h"
#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/textures/texture_files.h"

QOR_LOGGER("qor.core.materialx_builder")

namespace fs = std::filesystem;

namespace qor::core {

namespace {

struct InputRow {
    const char* channel;
    const char* input;
    const char* type;
};

// Channel -> standard_surface input fed by that channel's image. The image has the
// input's type: a float image reads the file's first channel, which is how a single-output
// image node feeds a float input in a document that validates.
constexpr std::array<InputRow, 6> MTLX_INPUT_MAP = {{
    {"diffuse", "base_color", "color3"},
    {"roughness", "specular_roughness", "float"},
    {"metalness", "metalness", "float"},
    {"emission", "emission_color", "color3"},
    {"opacity", "opacity", "color3"},
    {"ao", "base", "float"},
}};

// Constant slot -> standard_surface input.
struct ConstRow {
    const char* slot;
    const char* input;
    const char* type;
};
// Two slots may share an input, as diffuse and base_color do, so writing one constant can rule out
// another. ior has no texture channel, and ao has no constant slot.
constexpr std::array<ConstRow, 7> CONST_INPUT_MAP = {{
    {"diffuse", "base_color", "color3"},
    {"base_color", "base_color", "color3"},
    {"roughness", "specular_roughness", "float"},
    {"metalness", "metalness", "float"},
    {"emission", "emission_color", "color3"},
    {"opacity", "opacity", "color3"},
    {"ior", "ior", "float"},
}};

// The returned pointer refers to the static table and stays valid. Null is a normal answer: normal
// and displacement have no row because they need extra nodes, which build_xml makes separately.
const InputRow* input_row(const std::string& channel)
{
    for (const InputRow& row : MTLX_INPUT_MAP)
        if (channel == row.channel)
            return &row;
    return nullptr;
}

const ConstRow* const_row(const std::string& slot)
{
    for (const ConstRow& row : CONST_INPUT_MAP)
        if (slot == row.slot)
            return &row;
    return nullptr;
}

// Writes six decimals with a point whatever the locale, so 0.5 becomes "0.500000". The buffer has
// room for the largest double, which needs 309 digits before the point. An infinity or NaN would
// come out as a word, so callers test for finite values first.
std::string fixed6(double value)
{
    std::array<char, 400> buf{};
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 6);
    if (ec != std::errc())
        throw std::invalid_argument("number out of range");
    return std::string(buf.data(), end);
}

// A JSON number (a flag counts as 0 or 1), or nothing.
std::optional<double> json_number(const Json& v)
{
    if (v.is_boolean())
        return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number())
        return v.get<double>();
    return std::nullopt;
}

// A number, or a text holding a decimal number with blanks around it.
std::optional<double> float_value(const Json& v)
{
    if (auto n = json_number(v))
        return n;
    if (!v.is_string())
        return std::nullopt;
    std::string text = pytext::strip(v.get<std::string>());
    // from_chars does not accept a leading plus sign, so one is removed here: "+0.5" reads as 0.5,
    // while "++0.5" is refused by the next test.
    if (!text.empty() && text.front() == '+')
        text.erase(0, 1);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    double out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The number must use up the whole text, so "0.5x" gives nothing. Words such as "inf" do
    // parse, which is why the caller still checks that the result is finite.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return out;
}

// Replaces hyphens and blanks with underscores, so "oak-wood 01" becomes "oak_wood_01". Other
// characters pass through unchanged.
std::string safe_node_id(const std::string& material_id)
{
    std::string out = material_id;
    for (char& c : out)
        if (c == '-' || c == ' ')
            c = '_';
    return out;
}

// Makes an input with no source yet; the caller adds either a value or a nodename that links it to
// another node.
xml_tree::Element input(const std::string& name, const std::string& type)
{
    xml_tree::Element e{"input", {}, {}};
    e.attr("name", name).attr("type", type);
    return e;
}

xml_tree::Element image(const std::string& name, const std::string& type, const std::string& file)
{
    xml_tree::Element e{"tiledimage", {}, {}};
    e.attr("name", name).attr("type", type);
    e.add(input("file", "filename")).attr("value", file);
    e.add(input("uvtiling", "vector2")).attr("value", "1.0, 1.0");
    return e;
}

}  // namespace

xml_tree::Element MaterialXBuilder::build_xml(const std::string& material_id, const TextureSet& rel_paths,
                                              const MaterialConstants& constants) const
{
    const std::string sid = safe_node_id(material_id);
    const std::string shader_name = sid + "_SS";
    const std::string normal_img = sid + "_normal_img";
    const std::string normal_map = sid + "_normalmap";
    const std::string disp_img = sid + "_displacement_img";
    const std::string disp_shader = sid + "_disp_shader";

    // A texture already placed in the document. The node field names the node that a consumer must
    // link to, which for normal is the normalmap node and not the image before it.
    struct TexNode {
        std::string channel;
        std::string node;
        const InputRow* row;  // nullptr for normal and displacement
    };
    std::vector<TexNode> tex_nodes;
    const auto has_node = [&](const std::string& channel) {
        for (const TexNode& t : tex_nodes)
            if (t.channel == channel)
                return true;
        return false;
    };

    xml_tree::Element root{"materialx", {}, {}};
    root.attr("version", "1.39");

    // With the id "oak-01", roughness gives the node "oak_01_roughness_img". Channels without a
    // row are passed over here; normal and displacement are picked up below, and others get no
    // node.
    for (const auto& [channel, path] : rel_paths) {
        const InputRow* row = input_row(channel);
        if (row == nullptr)
            continue;
        const std::string name = sid + "_" + channel + "_img";
        xml_tree::Element& img = root.add(image(name, row->type, path));
        const TextureRule* rule = find_texture_rule(channel);
        // The colour space goes in at position 2, directly after name and type, so image() must
        // have set those two attributes first.
        if (rule != nullptr && rule->color_space == "sRGB")
            img.attributes.insert(img.attributes.begin() + 2, {"colorspace", "srgb_texture"});
        tex_nodes.push_back({channel, name, row});
    }
    if (const auto it = rel_paths.find("normal"); it != rel_paths.end()) {
        root.add(image(normal_img, "vector3", it->second));
        root.add(xml_tree::Element{"normalmap", {{"name", normal_map}, {"type", "vector3"}}, {}})
            .add(input("in", "vector3"))
            .attr("nodename", normal_img);
        tex_nodes.push_back({"normal", normal_map, nullptr});
    }
    if (const auto it = rel_paths.find("displacement"); it != rel_paths.end()) {
        root.add(image(disp_img, "float", it->second));
        tex_nodes.push_back({"displacement", disp_img, nullptr});
    }

    xml_tree::Element shader{"standard_surface", {{"name", shader_name}, {"type", "surfaceshader"}}, {}};
    // Inputs already fed by an image. Comparing inputs as well as channel names matters for
    // base_color: with a diffuse texture present no node has the channel "base_color", yet that
    // constant must still be dropped.
    std::set<std::string> driven_inputs;
    if (!has_node("ao"))
        shader.add(input("base", "float")).attr("value", "1.0");
    // A displacement entry matches neither branch, since it has no row: it is linked through the
    // material further down, not through the surface shader.
    for (const TexNode& t : tex_nodes) {
        if (t.channel == "normal") {
            shader.add(input("normal", "vector3")).attr("nodename", t.node);
        } else if (t.row != nullptr) {
            shader.add(input(t.row->input, t.row->type)).attr("nodename", t.node);
            driven_inputs.insert(t.row->input);
        }
    }
    // The emission image feeds only emission_color. The separate emission weight is 0 by default
    // in standard_surface, so without this input the texture would have no effect.
    if (has_node("emission"))
        shader.add(input("emission", "float")).attr("value", "1.0");

    if (constants.is_object()) {
        std::set<std::string> written_inputs;
        for (const auto& [slot, value] : constants.items()) {
            const ConstRow* row = const_row(slot);
            if (row == nullptr || has_node(slot) || driven_inputs.count(row->input) != 0)
                continue;
            // diffuse and base_color both name base_color: the first one given is kept,
            // as one input cannot appear twice on a node.
            if (written_inputs.count(row->input) != 0)
                continue;
            std::string text;
            if (std::string(row->type) == "color3") {
                // A colour that is not an array or has fewer than three entries is skipped, and
                // entries after the third are ignored. A non-numeric entry among the first three
                // throws instead, even text such as "0.5", which a float slot would accept.
                if (!value.is_array() || value.size() < 3)
                    continue;
                std::array<double, 3> rgb{};
                for (std::size_t k = 0; k < 3; ++k) {
                    const auto n = json_number(value[k]);
                    if (!n)
                        throw std::invalid_argument("colour constant " + slot + " holds a value that is not a number");
                    rgb[k] = *n;
                }
                if (!std::isfinite(rgb[0]) || !std::isfinite(rgb[1]) || !std::isfinite(rgb[2]))
                    continue;
                text = fixed6(rgb[0]) + ", " + fixed6(rgb[1]) + ", " + fixed6(rgb[2]);
            } else {
                const auto n = float_value(value);
                if (!n || !std::isfinite(*n))
                    continue;
                text = fixed6(*n);
            }
            shader.add(input(row->input, row->type)).attr("value", text);
            // Recorded only after a successful write, so a diffuse constant skipped as malformed
            // does not stop a later base_color from being used.
            written_inputs.insert(row->input);
        }
    }
    root.add(std::move(shader));

    xml_tree::Element& material = root.add(
        xml_tree::Element{"surfacematerial", {{"name", sid + "_MAT"}, {"type", "material"}}, {}});
    material.add(input("surfaceshader", "surfaceshader")).attr("nodename", shader_name);
    // Displacement runs from the material through a displacement node to the image. The material's
    // link is added before that node exists, which works because the link is just a name.
    if (has_node("displacement")) {
        material.add(input("displacementshader", "displacementshader")).attr("nodename", disp_shader);
        xml_tree::Element& disp = root.add(
            xml_tree::Element{"displacement", {{"name", disp_shader}, {"type", "displacementshader"}}, {}});
        disp.add(input("displacement", "float")).attr("nodename", disp_img);
        disp.add(input("scale", "float")).attr("value", "1.0");
    }
    return root;
}

std::string MaterialXBuilder::document_text(const std::string& material_id, const TextureSet& rel_paths,
                                            const MaterialConstants& constants) const
{
    return xml_tree::to_text(build_xml(material_id, rel_paths, constants));
}

std::string MaterialXBuilder::build(const std::string& material_id, const TextureSet& texture_paths,
                                    const fs::path& output_path, const MaterialConstants& constants) const
{
    const fs::path folder = output_path.parent_path();
    // A bare file name has an empty parent path, so there is no folder to create.
    if (!folder.empty())
        fs::create_directories(folder);

    const auto paths = texture_files::document_paths(texture_paths, folder);
    // A texture left out here gets no node, so a constant for the same channel can take its place.
    for (const auto& [channel, reason] : paths.skipped)
        qCWarning(lc, "Leaving %s texture out of %s: its path holds %s", channel.c_str(),
                  output_path.filename().c_str(), reason.c_str());
    const TextureSet& rel_paths = paths.written;

    const std::string text = document_text(material_id, rel_paths, constants);
    std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffered bytes, so the check that follows catches a failed open, write
    // or flush alike.
    out.close();
    if (!out)
        throw std::runtime_error("Could not write " + output_path.string());

    const std::string result = texture_files::lexical_normal(output_path.string());
    qCInfo(lc, "Generated MaterialX: %s (%d texture maps)", result.c_str(), static_cast<int>(texture_paths.size()));
    return result;
}

}  // namespace qor::core
