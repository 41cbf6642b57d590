#pragma once
#include <string>
#include <vector>

namespace Testing {

// A certificate authority made for one test run, and server certificates it
// signs. Nothing is written to disk.
class TestCA {
public:
    struct ServerCertificate {
        std::string certificatePEM; // leaf, then the CA
        std::string keyPEM;
    };
    explicit TestCA(const std::string& commonName = "Zorvik Test CA");
    const std::string& certificatePEM() const { return caPEM_; }
    // names: DNS names or IP addresses put in the subject alternative names.
    ServerCertificate issue(const std::vector<std::string>& names = {"localhost", "127.0.0.1"}) const;

private:
    std::string caPEM_;
    std::string caKeyPEM_;
};

} // namespace Testing
