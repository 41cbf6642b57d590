/*
 * Picks the TLS trust from the environment at the first serviceTrust() call; later calls share
 * that object.
 */
#include "Zorvik/ServiceTrust.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Zorvik {

namespace {

Platform::Web::TLSTrust readTrust() {
    const char* file = std::getenv("ZORVIK_SERVICE_CA_FILE");
    // A variable set to nothing counts as unset.
    if (!file || !*file) return Platform::Web::TLSTrust::systemRoots();
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // An empty file opens fine, so the marker search catches it.
    if (!in || text.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        throw Platform::Error(std::string("ZORVIK_SERVICE_CA_FILE: no certificate could be read from ") + file);
    return Platform::Web::TLSTrust::customCA(text.str());
}

} // namespace

const Platform::Web::TLSTrust& serviceTrust() {
    // If readTrust() throws, the static stays uninitialised and the next call reads again.
    static const Platform::Web::TLSTrust trust = readTrust();
    return trust;
}

} // namespace Zorvik
