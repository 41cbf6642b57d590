#pragma once
// Internal to Platform/TLS: the one peer check and protocol selection that the
// TLS and DTLS carriers share. Includes OpenSSL; never include from a public header.
#include "Platform/TLS/TLS.h"
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <memory>
#include <mutex>

namespace Platform::TLS {

struct KeyHandle {
    EVP_PKEY* pkey = nullptr;
    explicit KeyHandle(EVP_PKEY* k) : pkey(k) {}
    ~KeyHandle() { EVP_PKEY_free(pkey); }
    // The DTLS listeners' context for this key (DTLS.cpp), kept with the key
    // so that it holds the key no longer than the key's own handle does.
    std::mutex contextLock;
    std::shared_ptr<void> datagramServerContext;
};
struct CertificateHandle {
    X509* x509 = nullptr;
    explicit CertificateHandle(X509* x) : x509(x) {}
    ~CertificateHandle() { X509_free(x509); }
};

} // namespace Platform::TLS

namespace Platform::TLS::detail {

// Replaces chain verification: the caller's verifier sees the leaf and the
// negotiated protocol; no verifier or a throwing one refuses.
int verifyPeer(X509_STORE_CTX* store, SSL* ssl, const Options& options);
// The first protocol of the client's list that `options` accepts.
int selectApplicationProtocol(const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                              const Options& options);
// The client's ALPN list in wire form; throws TLSError for an empty or long name.
Bytes applicationProtocolWire(const std::vector<std::string>& protocols);

} // namespace Platform::TLS::detail
