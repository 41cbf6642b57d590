#include "Platform/Session/DesktopAccessibility.h"

#include <gio/gio.h>

namespace Platform::Session {

namespace {
constexpr const char* schemaId = "org.gnome.desktop.a11y.interface";
constexpr const char* key = "high-contrast";
} // namespace

struct DesktopAccessibility::Impl {
    GSettings* settings = nullptr;
    gulong handler = 0;
};

DesktopAccessibility::DesktopAccessibility() : impl_(std::make_unique<Impl>()) {}

DesktopAccessibility::~DesktopAccessibility() {
    if (impl_->settings) {
        if (impl_->handler) g_signal_handler_disconnect(impl_->settings, impl_->handler);
        g_object_unref(impl_->settings);
    }
}

std::shared_ptr<DesktopAccessibility> DesktopAccessibility::make() {
    std::shared_ptr<DesktopAccessibility> made(new DesktopAccessibility());
    // GIO ends the process for a schema it does not have: look it up first.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, schemaId, TRUE) : nullptr;
    if (!schema) return made;
    const bool hasKey = g_settings_schema_has_key(schema, key);
    if (hasKey) made->impl_->settings = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    if (!made->impl_->settings) return made;
    made->highContrast_ = g_settings_get_boolean(made->impl_->settings, key);
    auto* raw = made.get();
    made->impl_->handler = g_signal_connect(
        made->impl_->settings, "changed::high-contrast", G_CALLBACK(+[](GSettings*, const gchar*, gpointer data) {
            auto* self = static_cast<DesktopAccessibility*>(data);
            const bool now = g_settings_get_boolean(self->impl_->settings, key);
            if (now == self->highContrast_) return;
            self->highContrast_ = now;
            self->changes.notify();
        }),
        raw);
    return made;
}

} // namespace Platform::Session
