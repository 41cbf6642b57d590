#pragma once
#include <string>
#include <vector>

namespace Testing {

// A certificate authority made for one test run, and server certificates it
// signs. Nothing is written to disk here; a caller may keep the PEMs.
class TestCA {
public:
    struct ServerCertificate {
        std::string certificatePEM; // leaf, then the CA
        std::string keyPEM;
    };
    explicit TestCA(const std::string& commonName = "Zorvik Test CA");
    // A CA kept from an earlier run; throws when the two do not form a CA
    // that is valid for another day.
    static TestCA fromPEM(const std::string& certificatePEM, const std::string& keyPEM);
    const std::string& certificatePEM() const { return caPEM_; }
    const std::string& privateKeyPEM() const { return caKeyPEM_; }
    // names: DNS names or IP addresses put in the subject alternative names.
    ServerCertificate issue(const std::vector<std::string>& names = {"localhost", "127.0.0.1"}) const;

private:
    struct Kept {};
    explicit TestCA(Kept) {}
    std::string caPEM_;
    std::string caKeyPEM_;
};

} // namespace Testing
