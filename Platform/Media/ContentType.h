#pragma once
// File types by name, from the shared MIME database.
#include <optional>
#include <string>

namespace Platform::Media {

// The MIME type the database gives a file-name extension (without the dot);
// none when it knows none for it.
std::optional<std::string> contentTypeForExtension(const std::string& extension);

} // namespace Platform::Media
