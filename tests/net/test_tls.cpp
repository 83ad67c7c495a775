/*
 * Runs fetch against a local HTTPS fake to check which servers and redirects it accepts. The
 * fixture makes an authority and a certificate, starts the fake with them, and builds requests
 * that trust that authority. Failures are compared by their HttpError kind, and the fake's request
 * log shows what got through.
 */
#include <string>

#include <gtest/gtest.h>

#include "qor/net/http_client.h"
#include "tests/support/http_fake.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

using qor::net::fetch;
using qor::net::HttpError;
using qor::net::Request;
using qor::test::FakeReply;
using qor::test::HttpFake;

namespace {

// A fetch that succeeds is recorded as a test failure; the kind returned after that only completes
// the function.
HttpError::Kind kind_of(const Request& request)
{
    try {
        fetch(request);
    } catch (const HttpError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no HttpError for " << request.url;
    return HttpError::Kind::InvalidRequest;
}

}  // namespace

class Tls : public ::testing::Test {
protected:
    qor::test::TempDir dir;
    // Members are built in declaration order: the certificate files need dir, and the server needs
    // the certificate files.
    qor::test::TestTls tls = qor::test::make_test_tls(dir / "pki", {"api.qorvane.invalid"});
    HttpFake server{tls.cert_file, tls.key_file};

    Request request(const std::string& url) const
    {
        Request r;
        r.url = url;
        r.connect_timeout = 5;
        r.read_timeout = 5;
        r.ca_file = tls.ca_file.string();
        return r;
    }
};

TEST_F(Tls, VerifiesTheServerAgainstTheTrustedAuthority)
{
    server.on("GET", "/v1/version", FakeReply::json(R"({"latest": "2.3.0"})"));
    const std::string port = std::to_string(server.port());

    EXPECT_EQ(fetch(request(server.url("/v1/version"))).status, 200);
    // The service's own name, mapped to this machine.
    Request named = request("https://api.qorvane.invalid:" + port + "/v1/version");
    // The entry reads host:port:address, so the name needs no DNS while the certificate is still
    // checked against it.
    named.resolve = {"api.qorvane.invalid:" + port + ":127.0.0.1"};
    EXPECT_EQ(fetch(named).status, 200);

    // A name the certificate does not carry, or an authority the client does not trust.
    Request wrong_name = request("https://cdn.qorvane.invalid:" + port + "/v1/version");
    wrong_name.resolve = {"cdn.qorvane.invalid:" + port + ":127.0.0.1"};
    EXPECT_EQ(kind_of(wrong_name), HttpError::Kind::Tls);
    Request system_bundle = request(server.url("/v1/version"));
    system_bundle.ca_file.clear();
    EXPECT_EQ(kind_of(system_bundle), HttpError::Kind::Tls);
    // Only the two fetches that returned 200 count; the rejected handshakes ended before a request
    // was sent.
    EXPECT_EQ(server.requests().size(), 2u);

    // Plain http to a TLS port is no answer at all.
    EXPECT_NE(kind_of(request("http://127.0.0.1:" + port + "/v1/version")), HttpError::Kind::Tls);
}

TEST_F(Tls, NeverFollowsARedirectFromHttpsToHttp)
{
    HttpFake plain;
    plain.on("GET", "/pack.zip", FakeReply::text("pack"));
    server.on("GET", "/down", FakeReply::redirect(plain.url("/pack.zip")));
    server.on("GET", "/same", FakeReply::redirect("/pack.zip"));
    server.on("GET", "/pack.zip", FakeReply::text("secure pack"));

    // The Location is an absolute http URL, so the hop is refused and the plain server sees no
    // request. The relative one at /same stays on https, and the differing bodies show which
    // server answered.
    EXPECT_EQ(kind_of(request(server.url("/down"))), HttpError::Kind::Refused);
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_EQ(fetch(request(server.url("/same"))).body, "secure pack");
}
