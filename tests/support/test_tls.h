#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qor::test {

// A certificate authority made for one test and a server certificate it signed, written as
// PEM files into `folder`: ca.pem, server.pem, server-key.pem. The server certificate names
// the given DNS names and IP addresses.
struct TestTls {
    std::filesystem::path ca_file;
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
};

TestTls make_test_tls(const std::filesystem::path& folder, const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses = {"127.0.0.1"});

}  // namespace qor::test
