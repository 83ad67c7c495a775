/*
 * Turns the raw text of an update manifest into a JSON body whose signature and content have been
 * checked, or throws. parse_signed_manifest() works from the outside in: it reads the outer
 * document, verifies the signature over the payload text, and only then parses that text and
 * checks product, platform, version, files, links, executable and installer. The small helpers
 * above it read members without throwing on absent ones and word the refusals. The order matters,
 * as later steps use values without testing them again because an earlier one has refused bad
 * ones.
 */
#include "qor/core/selfupdate/selfupdate.h"

#include <map>
#include <set>

#include "qor/core/selfupdate/ed25519.h"
#include "qor/core/common/pytext.h"

namespace qor::core::selfupdate {
namespace {

// A value as it appears in a refusal: text in quotes, an absent value as None, an integer in
// decimal, anything else as its JSON text.
std::string quoted(const Json* value)
{
    if (value == nullptr || value->is_null())
        return "None";
    if (value->is_string())
        return pytext::repr(value->get_ref<const std::string&>());
    return json_text::dumps(*value);
}

// A value written as plain text (an absent one as None).
std::string plain(const Json* value)
{
    if (value == nullptr || value->is_null())
        return "None";
    if (value->is_string())
        return value->get<std::string>();
    return json_text::dumps(*value);
}

// Gives null for a missing member and for a value that is not an object, but a pointer to a JSON
// null when the member is there and null. The pointer leads into the object, which must outlive
// it.
const Json* member(const Json& object, const char* name)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool is_integer(const Json* value)
{
    return value != nullptr && value->is_number_integer();
}

// A size from 0 to MAX_FILE_BYTES written as an integer.
bool is_file_size(const Json* value)
{
    if (!is_integer(value))
        return false;
    // Unsigned numbers are compared as unsigned: one above the signed 64-bit range would turn
    // negative if read as std::int64_t.
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>() <= std::uint64_t(MAX_FILE_BYTES);
    const std::int64_t s = value->get<std::int64_t>();
    return s >= 0 && s <= MAX_FILE_BYTES;
}

bool is_text_matching(const Json* value, bool (*rule)(std::string_view))
{
    // An absent value is judged as empty text, so whether it passes is up to the rule.
    if (value == nullptr)
        return rule("");
    return value->is_string() && rule(value->get_ref<const std::string&>());
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::vector<std::uint8_t> key_bytes(const std::string& hex)
{
    if (hex.size() % 2 != 0)
        throw std::invalid_argument("A trusted update key is not hexadecimal text");
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // Two digits make one byte: "1f" becomes 1 * 16 + 15 = 31. The odd-length test above keeps
        // i + 1 inside the text.
        const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            throw std::invalid_argument("A trusted update key is not hexadecimal text");
        out.push_back(std::uint8_t(hi * 16 + lo));
    }
    return out;
}

// Does not return, so code after a call to it may rely on the tested pointer not being null.
[[noreturn]] void malformed(const std::string& detail)
{
    throw UpdateError("Malformed update manifest: " + detail);
}

}  // namespace

std::vector<std::uint8_t> b64decode_strict(std::string_view text)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::size_t padding = 0;
    // Strips at most two "=" from the end. A third one, or one in the middle, stays among the
    // digits and is refused there.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    const std::string_view digits = text.substr(0, text.size() - padding);
    for (char c : digits) {
        if (value(c) < 0)
            throw std::invalid_argument("Non-base64 digit found");
    }
    if (text.size() % 4 != 0 || (padding > 0 && digits.size() % 4 == 1))
        throw std::invalid_argument("Incorrect padding");
    if (padding > 0 && (digits.size() + padding) % 4 != 0)
        throw std::invalid_argument("Incorrect padding");

    // Each digit adds 6 bits and a byte leaves as soon as 8 are held. "QUI=" has three digits, 18
    // bits, which give the two bytes 0x41 and 0x42; the last 2 bits are dropped. Old bits shifted
    // out of acc have already been written.
    std::vector<std::uint8_t> out;
    out.reserve(digits.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : digits) {
        acc = (acc << 6) | std::uint32_t(value(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t((acc >> bits) & 0xff));
        }
    }
    return out;
}

Json parse_signed_manifest(std::string_view raw, std::string_view platform, const std::vector<std::string>& keys,
                           std::string_view installer_suffix)
{
    // The outer document: a signed payload text and its signature.
    Json doc;
    try {
        doc = json_text::loads(raw);
    } catch (const std::exception& e) {
        malformed(e.what());
    }
    if (!doc.is_object())
        malformed("the document is not a JSON object");
    const Json* payload = member(doc, "payload");
    if (payload == nullptr)
        malformed("'payload'");
    const Json* sig_text = member(doc, "sig");
    if (sig_text == nullptr)
        malformed("'sig'");
    if (!sig_text->is_string())
        malformed("'sig' is not a text");
    std::vector<std::uint8_t> sig;
    try {
        sig = b64decode_strict(sig_text->get_ref<const std::string&>());
    } catch (const std::exception& e) {
        malformed(e.what());
    }
    if (!payload->is_string())
        malformed("payload");

    // The signature over the payload's UTF-8 bytes exactly as served.
    const std::string& message = payload->get_ref<const std::string&>();
    const std::span<const std::uint8_t> message_bytes(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                      message.size());
    bool verified = false;
    // One matching key is enough, so several can be trusted at once; with an empty list nothing
    // verifies. A key that is not hexadecimal throws out of the loop instead of being skipped.
    for (const std::string& key : keys) {
        // A key of small order, or none at all, holds signatures made without a private key.
        const std::vector<std::uint8_t> bytes = key_bytes(key);
        if (!ed25519::public_key_fault(bytes) && ed25519::verify(bytes, message_bytes, sig)) {
            verified = true;
            break;
        }
    }
    if (!verified)
        throw UpdateError("Update manifest signature is not valid");

    Json body;
    try {
        body = json_text::loads_object(message);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Signed update manifest is not a JSON object: ") + e.what());
    }

    const Json* product = member(body, "product");
    if (product == nullptr || !product->is_string() || *product != "qor")
        throw UpdateError("Manifest is for another product");
    // An empty platform means the caller does not ask for one, and the manifest's own is then not
    // looked at.
    if (!platform.empty()) {
        const Json* named = member(body, "platform");
        if (named == nullptr || !named->is_string() || named->get_ref<const std::string&>() != platform)
            throw UpdateError("Manifest is for " + plain(named) + ", not " + std::string(platform));
    }
    const Json* version = member(body, "version");
    if (version == nullptr || !version->is_string() || !parse_version(version->get_ref<const std::string&>()))
        throw UpdateError("Bad version " + quoted(version));

    const Json* files = member(body, "files");
    if (files == nullptr || !files->is_array() || files->empty())
        throw UpdateError("Manifest lists no files");
    std::set<std::string> seen;
    for (const Json& entry : *files) {
        if (!entry.is_object())
            throw std::runtime_error("A file entry of the update manifest is not a JSON object");
        const Json* p = member(entry, "p");
        // A missing path is passed to safe_rel as a JSON null. The duplicate test dereferences p
        // and reads it as text, so it must stay to the right of safe_rel, which has to refuse
        // anything else.
        if (!safe_rel(p == nullptr ? Json() : *p) || seen.count(p->get<std::string>()) != 0)
            throw UpdateError("Unsafe or duplicate path " + quoted(p));
        const std::string& path = p->get_ref<const std::string&>();
        seen.insert(path);
        // An entry with an "l" member is a link: its target is checked and it needs no hash or
        // size.
        if (const Json* target = member(entry, "l")) {
            if (!link_ok(path, *target))
                throw UpdateError("Unsafe link " + quoted(p) + " -> " + quoted(target));
            continue;
        }
        if (!is_text_matching(member(entry, "h"), is_sha256_hex) || !is_file_size(member(entry, "s")))
            throw UpdateError("Bad entry for " + quoted(p));
    }

    // The layout the release makes, judged whole: nothing lies below a file or a link of the
    // release (it could never be put in place), and each link, followed through the release's
    // own links, ends inside the install root.
    std::map<std::string, std::string> links;
    // Links are collected in a pass of their own because a chain may run through a link that
    // stands later in the list. Reading the targets as text relies on link_ok having accepted them
    // above.
    for (const Json& entry : *files) {
        if (const Json* target = member(entry, "l"))
            links[entry["p"].get<std::string>()] = target->get<std::string>();
    }
    for (const Json& entry : *files) {
        const std::string& path = entry["p"].get_ref<const std::string&>();
        // Tests each parent of the path: for "a/b/c" these are "a" and "a/b". It runs after seen
        // is complete, so the order of the entries does not matter.
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            if (seen.count(path.substr(0, slash)) != 0)
                throw UpdateError("Unsafe or duplicate path " + quoted(&entry["p"]));
        }
    }
    for (const Json& entry : *files) {
        if (const Json* target = member(entry, "l"); target != nullptr && !link_chain_ok(links, entry["p"].get<std::string>()))
            throw UpdateError("Unsafe link " + quoted(&entry["p"]) + " -> " + quoted(target));
    }

    const Json* exe = member(body, "exe");
    // The program to start has to be one of the listed paths, compared as exact text.
    if (exe == nullptr || !exe->is_string() || seen.count(exe->get<std::string>()) == 0)
        throw UpdateError("Manifest's exe is not among its files");

    const Json* installer = member(body, "installer");
    // The installer is optional: a missing entry and an explicit null both mean there is none.
    if (installer != nullptr && !installer->is_null()) {
        if (!installer->is_object())
            throw std::runtime_error("The installer entry of the update manifest is not a JSON object");
        const Json* name = member(*installer, "name");
        // The suffix comes from the caller, so a name made for another platform's installer can be
        // refused here.
        const bool name_ok = name == nullptr ? false
                                             : name->is_string()
                && is_installer_name(name->get_ref<const std::string&>(), installer_suffix);
        if (!name_ok || !is_text_matching(member(*installer, "h"), is_sha256_hex)
            || !is_integer(member(*installer, "s")))
            throw UpdateError("Bad installer entry");
    }
    return body;
}

}  // namespace qor::core::selfupdate
