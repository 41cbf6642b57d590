#include "Platform/Session/FileManagerWindows.h"
#include "Platform/Session/BusConnection.h"

#include <gio/gio.h>

#include <system_error>
#include <vector>

namespace Platform::Session {

namespace {

// A window's tabs: the file manager answers within half a second or not at all.
std::optional<std::vector<std::string>> windowLocations(GDBusConnection* bus, const std::string& busName,
                                                        const std::string& windowPath) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, busName.c_str(), "/org/freedesktop/FileManager1", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.FileManager1", "OpenWindowsWithLocations"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
    if (error) g_error_free(error);
    if (!reply) return std::nullopt;
    std::optional<std::vector<std::string>> out;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE("a{sas}"))) {
        GVariant* locations = g_variant_lookup_value(value, windowPath.c_str(), G_VARIANT_TYPE("as"));
        if (locations) {
            std::vector<std::string> list;
            GVariantIter it;
            g_variant_iter_init(&it, locations);
            const gchar* uri = nullptr;
            while (g_variant_iter_next(&it, "&s", &uri)) list.emplace_back(uri);
            out = std::move(list);
            g_variant_unref(locations);
        }
    }
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return out;
}

std::optional<std::filesystem::path> localFolder(const std::string& uri) {
    GError* error = nullptr;
    gchar* host = nullptr;
    gchar* file = g_filename_from_uri(uri.c_str(), &host, &error);
    if (error) g_error_free(error);
    std::optional<std::filesystem::path> out;
    const bool local = !host || std::string(host) == "localhost";
    if (file && local) {
        std::error_code ec;
        if (std::filesystem::is_directory(file, ec)) out = std::filesystem::path(file);
    }
    g_free(file);
    g_free(host);
    return out;
}

} // namespace

std::optional<std::filesystem::path> fileManagerWindowFolder(const std::string& busName, const std::string& windowPath,
                                                             const std::optional<std::string>& busAddress) {
    if (!g_dbus_is_name(busName.c_str()) || !g_variant_is_object_path(windowPath.c_str())) return std::nullopt;
    GDBusConnection* bus = openBus(busAddress, true);
    if (!bus) return std::nullopt;
    std::optional<std::filesystem::path> folder;
    // With several tabs the bus does not tell which one is in front.
    if (auto locations = windowLocations(bus, busName, windowPath); locations && locations->size() == 1)
        folder = localFolder(locations->front());
    closeBus(bus);
    return folder;
}

} // namespace Platform::Session
