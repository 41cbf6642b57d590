/*
 * Maps a file extension to a MIME type through GIO's content type database, returning nothing when
 * the guess is uncertain or generic.
 */
#include "Platform/Media/ContentType.h"

#include <gio/gio.h>

namespace Platform::Media {

std::optional<std::string> contentTypeForExtension(const std::string& extension) {
    if (extension.empty() || extension.find('/') != std::string::npos) return std::nullopt;
    // The guess rests on the name alone, since no file data is passed; the stem is a placeholder.
    const std::string name = "file." + extension;
    gboolean uncertain = FALSE;
    gchar* guessed = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    if (!guessed) return std::nullopt;
    gchar* mime = g_content_type_get_mime_type(guessed);
    g_free(guessed);
    if (!mime) return std::nullopt;
    std::string type(mime);
    g_free(mime);
    // The database's answer for a name it does not know.
    if (uncertain || type == "application/octet-stream") return std::nullopt;
    return type;
}

} // namespace Platform::Media
