#pragma once
// Event-driven XML reading over expat for small documents from the network:
// a document type declaration ends the parse as a failure and external
// entities are never loaded. Element names come as written (prefix included).
#include <functional>
#include <string_view>

namespace Platform::Web {

struct XMLEvents {
    std::function<void(std::string_view name)> start;
    std::function<void(std::string_view text)> characters;
    std::function<void(std::string_view name)> end;
};

// False when the document is malformed or declares a document type.
bool parseXML(std::string_view document, const XMLEvents& events);

} // namespace Platform::Web
