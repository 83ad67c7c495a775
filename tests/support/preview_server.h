#pragma once

#include <string>
#include <vector>

#include "tests/support/http_fake.h"

// Preview images on the loopback HTTP fake, one path per material: /preview/<id>.
namespace qor::test {

class PreviewServer {
public:
    // The address the catalogue would hold for the material's preview.
    std::string url(const std::string& material_id) const { return m_fake.url(path(material_id)); }
    static std::string path(const std::string& material_id) { return "/preview/" + material_id; }

    // Serves these bytes with status 200 (or another reply) for the material.
    void serve(const std::string& material_id, std::string bytes, const char* content_type = "image/png");
    void reply(const std::string& material_id, FakeReply reply);
    // Requests for the material's preview so far, and for all previews.
    std::size_t hits(const std::string& material_id) const { return m_fake.requests(path(material_id)).size(); }
    std::size_t total_hits() const { return m_fake.requests().size(); }

    HttpFake& fake() { return m_fake; }

private:
    HttpFake m_fake;
};

}  // namespace qor::test
