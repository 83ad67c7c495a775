/*
 * Makes a two-step certificate chain with OpenSSL: an authority that signs itself, then a server
 * certificate signed with the authority's key. Each certificate gets its basic fields from
 * new_cert, then its issuer and extensions, and its signature last, because the signature covers
 * everything set before it. Failures caught by check become exceptions, and the unique_ptr owners
 * free the keys and certificates on the way out.
 */
#include "tests/support/test_tls.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qor::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("making a test certificate failed: ") + what);
}

Key new_key()
{
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

// The context carries issuer and subject because some values are worked out from them: "hash" for
// the key identifier is computed from the public key of cert, which new_cert must already have
// set.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext still belongs to this function and is freed here.
    // Position -1 appends.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name, long serial)
{
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until 24 hours ahead, so a clock that runs slightly behind still
    // accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    return cert;
}

// Writes the certificate when cert is not null, otherwise the key, unencrypted because no cipher
// is passed. The result is checked only after fclose, so a failed write does not leak the handle.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "file");
    const bool ok = cert != nullptr ? PEM_write_X509(file, cert) == 1
                                    : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(file);
    check(ok, "PEM");
}

}  // namespace

TestTls make_test_tls(const std::filesystem::path& folder, const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses)
{
    std::filesystem::create_directories(folder);
    const Key ca_key = new_key();
    const Cert ca = new_cert(ca_key.get(), "Qorvane Test CA", 1);
    // Issuer and subject are the same name, which makes this a self-signed root.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

    const Key server_key = new_key();
    const Cert server = new_cert(server_key.get(), dns_names.empty() ? "localhost" : dns_names.front(), 2);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    std::string alt_names;
    for (const auto& dns : dns_names)
        alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : ip_addresses)
        alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    if (!alt_names.empty())
        add_extension(server.get(), ca.get(), NID_subject_alt_name, alt_names);
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

    TestTls tls{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
    write_pem(tls.ca_file, ca.get(), nullptr);
    write_pem(tls.cert_file, server.get(), nullptr);
    write_pem(tls.key_file, nullptr, server_key.get());
    return tls;
}

}  // namespace qor::test
