/*
 * Builds X.509 certificates in memory with OpenSSL: a self-signed CA, or one read back from PEM,
 * and server certificates signed by it. A TestCA holds only the two PEM strings, so issue parses
 * them again on each call. The helpers own OpenSSL objects through Owned, so a thrown error frees
 * whatever was already made.
 */
#include "testing/TestCA.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace Testing {

namespace {

// One deleter for the three OpenSSL types; the overload is picked by the pointer's type.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
template <class T> using Owned = std::unique_ptr<T, Free>;

// Fits only calls that return exactly 1 on success. X509_sign returns the signature's length and
// is tested separately.
void check(int ok, const char* what) {
    if (ok != 1) throw std::runtime_error(std::string("test CA: ") + what);
}

Owned<EVP_PKEY> newKey() {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("test CA: key generation");
    return key;
}

std::string keyPEM(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "key PEM");
    char* data = nullptr;
    // The data still belongs to the BIO, so it is copied into the string before the BIO is freed.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(n));
}

std::string certPEM(X509* cert) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert), "certificate PEM");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(n));
}

// The context tells OpenSSL which certificates to derive values from; "hash", for instance, is
// computed from the subject's public key, so the key must be set beforehand.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("test CA: extension");
    // X509_add_ext stores a copy, so the extension made here must still be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Owned<X509> newCertificate(EVP_PKEY* key, const std::string& cn, long serial) {
    Owned<X509> cert(X509_new());
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so a peer whose clock runs slightly behind does not refuse it as not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return cert;
}

Owned<EVP_PKEY> readKey(const std::string& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) throw std::runtime_error("test CA: read key");
    return key;
}

Owned<X509> readCert(const std::string& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    Owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) throw std::runtime_error("test CA: read certificate");
    return cert;
}

// The buffer's 16 bytes hold an IPv6 address, the larger of the two forms.
bool isAddress(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

} // namespace

TestCA::TestCA(const std::string& commonName) {
    auto key = newKey();
    auto cert = newCertificate(key.get(), commonName, 1);
    // Issuer equals subject: the CA signs itself.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("test CA: sign CA");
    caPEM_ = certPEM(cert.get());
    caKeyPEM_ = keyPEM(key.get());
}

TestCA TestCA::fromPEM(const std::string& certificatePEM, const std::string& keyPEM) {
    auto cert = readCert(certificatePEM);
    auto key = readKey(keyPEM);
    // A mismatched pair would otherwise go unnoticed until clients rejected the certificates it
    // signed.
    if (X509_check_private_key(cert.get(), key.get()) != 1) throw std::runtime_error("test CA: the key is not the CA's");
    if (X509_check_ca(cert.get()) == 0) throw std::runtime_error("test CA: not a CA certificate");
    // Its server certificates are issued for a week from now on: the CA must outlive a day of them at least.
    time_t inADay = time(nullptr) + 24 * 3600;
    // X509_cmp_time returns 0 on an error and a negative value when the expiry is not later than
    // inADay; both are refused.
    if (X509_cmp_time(X509_get0_notAfter(cert.get()), &inADay) <= 0) throw std::runtime_error("test CA: expires within a day");
    // The tag constructor leaves the strings empty and skips the key generation of the public one.
    TestCA ca{Kept{}};
    ca.caPEM_ = certificatePEM;
    ca.caKeyPEM_ = keyPEM;
    return ca;
}

TestCA::ServerCertificate TestCA::issue(const std::vector<std::string>& names) const {
    auto caKey = readKey(caKeyPEM_);
    auto caCert = readCert(caPEM_);
    auto key = newKey();
    static long serial = 100;
    auto cert = newCertificate(key.get(), names.empty() ? "server" : names.front(), ++serial);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
    addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& n : names) {
        if (!san.empty()) san += ",";
        san += (isAddress(n) ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) addExtension(cert.get(), caCert.get(), NID_subject_alt_name, san);
    if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) <= 0) throw std::runtime_error("test CA: sign server");
    // The CA follows the leaf, so a server can present the whole chain from this one string.
    return {certPEM(cert.get()) + caPEM_, keyPEM(key.get())};
}

} // namespace Testing
