#include "Platform/Session/DesktopPicture.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

namespace Platform::Session {

namespace {

template <class T, void (*Free)(T*)> struct Owned {
    T* p = nullptr;
    Owned() = default;
    explicit Owned(T* v) : p(v) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { if (p) Free(p); }
    explicit operator bool() const { return p != nullptr; }
};
void unrefObject(GObject* o) { g_object_unref(o); }
using Source = Owned<GSettingsSchemaSource, g_settings_schema_source_unref>;
using Schema = Owned<GSettingsSchema, g_settings_schema_unref>;

struct Store {
    GSettingsSchemaSource* source = nullptr; // borrowed
    GSettingsBackend* backend = nullptr;     // borrowed; null: the user's own
};

std::optional<std::string> readString(const Store& store, const char* schemaId, const char* key) {
    Schema schema(g_settings_schema_source_lookup(store.source, schemaId, TRUE));
    if (!schema || !g_settings_schema_has_key(schema.p, key)) return std::nullopt;
    GSettings* settings = g_settings_new_full(schema.p, store.backend, nullptr);
    if (!settings) return std::nullopt;
    GVariant* value = g_settings_get_value(settings, key);
    std::optional<std::string> out;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(value, nullptr);
    if (value) g_variant_unref(value);
    unrefObject(G_OBJECT(settings));
    return out;
}

} // namespace

std::optional<std::string> desktopPictureURI(const DesktopSettingsSource& where) {
    Source own;
    GSettingsSchemaSource* source = nullptr;
    if (where.schemaDirectory) {
        GError* error = nullptr;
        own.p = g_settings_schema_source_new_from_directory(where.schemaDirectory->c_str(), nullptr, FALSE, &error);
        if (error) g_error_free(error);
        source = own.p;
    } else {
        source = g_settings_schema_source_get_default();
    }
    if (!source) return std::nullopt;

    GSettingsBackend* backend = nullptr;
    if (where.keyFile) backend = g_keyfile_settings_backend_new(where.keyFile->c_str(), "/", nullptr);
    Store store{source, backend};
    const bool dark = readString(store, "org.gnome.desktop.interface", "color-scheme") == "prefer-dark";
    std::optional<std::string> uri;
    if (dark) uri = readString(store, "org.gnome.desktop.background", "picture-uri-dark");
    if (!uri || uri->empty()) uri = readString(store, "org.gnome.desktop.background", "picture-uri");
    if (backend) unrefObject(G_OBJECT(backend));
    if (!uri || uri->empty()) return std::nullopt;
    return uri;
}

} // namespace Platform::Session
