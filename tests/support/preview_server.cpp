/*
 * Registers GET replies on the HTTP fake under the same path that url() and hits() use, so a test
 * can serve a preview and count its requests by material id.
 */
#include "tests/support/preview_server.h"

namespace qor::test {

void PreviewServer::serve(const std::string& material_id, std::string bytes, const char* content_type)
{
    FakeReply reply;
    reply.body = std::move(bytes);
    reply.content_type = content_type;
    m_fake.on("GET", path(material_id), std::move(reply));
}

void PreviewServer::reply(const std::string& material_id, FakeReply reply)
{
    m_fake.on("GET", path(material_id), std::move(reply));
}

}  // namespace qor::test
