#pragma once
#include "Platform/Web/HTTPSClient.h"

namespace Zorvik {

// What the application trusts for the outside services: the system roots,
// or only the CA that ZORVIK_SERVICE_CA_FILE names (a PEM file), read once.
// An unreadable or empty file throws: the application does not start with
// a trust it was not asked for.
const Platform::Web::TLSTrust& serviceTrust();

} // namespace Zorvik
