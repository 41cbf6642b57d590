#include "Platform/Core/SecretStore.h"

#include <libsecret/secret.h>

namespace Platform::Secrets {

namespace {

// Items are found by the two attributes alone, whichever program wrote them.
const SecretSchema* schema() {
    static const SecretSchema s = {.name = "com.telvorani.kaldrevian.Password",
                                   .flags = SECRET_SCHEMA_DONT_MATCH_NAME,
                                   .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    return &s;
}

struct Attributes {
    GHashTable* table;
    explicit Attributes(const Query& q) : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
        g_hash_table_insert(table, g_strdup("service"), g_strdup(q.service.c_str()));
        g_hash_table_insert(table, g_strdup("account"), g_strdup(q.account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

struct Error {
    GError* error = nullptr;
    ~Error() { g_clear_error(&error); }
    GError** out() { return &error; }
    explicit operator bool() const { return error != nullptr; }
};

template <class T> struct Ref {
    T* object = nullptr;
    explicit Ref(T* o = nullptr) : object(o) {}
    ~Ref() {
        if (object) g_object_unref(object);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
};

struct ItemList {
    GList* list = nullptr;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct Value {
    SecretValue* value = nullptr;
    ~Value() {
        if (value) secret_value_unref(value);
    }
};

bool serviceMissing(const GError* e) {
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_SERVER:
            return true;
        default:
            return false;
        }
    }
    return e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CLOSED;
}

// A Secret Service proxy on a connection of our choosing. libsecret's own
// constructor always points the proxy at the session bus; this type keeps
// libsecret's service in every other respect and leaves the connection to
// the caller (a bus named by address, as a test's private one).
struct BusService {
    SecretService parent;
};
struct BusServiceClass {
    SecretServiceClass parent;
};

void busServiceClassInit(gpointer klass, gpointer) {
    auto* proxyClass = static_cast<GObjectClass*>(g_type_class_peek(G_TYPE_DBUS_PROXY));
    G_OBJECT_CLASS(klass)->constructor = proxyClass->constructor;
}

GType busServiceType() {
    static const GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(BusServiceClass);
        info.class_init = busServiceClassInit;
        info.instance_size = sizeof(BusService);
        return g_type_register_static(SECRET_TYPE_SERVICE, "ZorvikBusSecretService", &info, GTypeFlags(0));
    }();
    return type;
}

} // namespace

struct Store::Impl {
    GDBusConnection* connection = nullptr;
    SecretService* service = nullptr;
    ~Impl() {
        if (service) g_object_unref(service);
        if (connection) g_object_unref(connection);
    }

    // The failure as a status; a lost service is forgotten, so the next call connects anew.
    OSStatus status(const GError* e, bool& drop) const {
        if (serviceMissing(e)) {
            drop = true;
            return Keychain::errSecNotAvailable;
        }
        if (e->domain == SECRET_ERROR) {
            if (e->code == SECRET_ERROR_IS_LOCKED) return Keychain::errSecInteractionNotAllowed;
            if (e->code == SECRET_ERROR_NO_SUCH_OBJECT) return Keychain::errSecItemNotFound;
            if (e->code == SECRET_ERROR_ALREADY_EXISTS) return Keychain::errSecDuplicateItem;
        }
        // A code of 0 would read as success.
        return e->code != 0 ? OSStatus(e->code) : Keychain::errSecIO;
    }
};

Store::Store(std::string busAddress) : address_(std::move(busAddress)) {}
Store::~Store() = default;

Store& Store::standard() {
    static Store store;
    return store;
}

namespace {

// Connects when not connected; errSecSuccess with impl set, or why not.
OSStatus connect(const std::string& address, std::unique_ptr<Store::Impl>& impl) {
    if (impl) return Keychain::errSecSuccess;
    auto fresh = std::make_unique<Store::Impl>();
    Error e;
    if (address.empty()) {
        fresh->service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, e.out());
    } else {
        fresh->connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, e.out());
        if (!fresh->connection) return Keychain::errSecNotAvailable;
        // Items and collections found through the proxy use its connection.
        fresh->service = static_cast<SecretService*>(g_initable_new(
            busServiceType(), nullptr, e.out(), "g-flags", G_DBUS_PROXY_FLAGS_NONE, "g-name", "org.freedesktop.secrets",
            "g-connection", fresh->connection, "g-object-path", "/org/freedesktop/secrets", "g-interface-name",
            "org.freedesktop.Secret.Service", nullptr));
    }
    if (!fresh->service) return Keychain::errSecNotAvailable;
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(fresh->service));
    const bool owned = owner != nullptr;
    g_free(owner);
    if (!owned) return Keychain::errSecNotAvailable;
    // Secrets travel encrypted on the bus where the service agrees to it.
    if (!secret_service_ensure_session_sync(fresh->service, nullptr, e.out())) {
        bool drop = false;
        return fresh->status(e.error, drop);
    }
    impl = std::move(fresh);
    return Keychain::errSecSuccess;
}

// The items of the query, locked ones too; errSecSuccess with an empty list when none.
OSStatus search(std::unique_ptr<Store::Impl>& impl, const Query& query, ItemList& items) {
    Attributes attributes(query);
    Error e;
    items.list = secret_service_search_sync(impl->service, schema(), attributes.table, SECRET_SEARCH_ALL, nullptr, e.out());
    if (e) {
        bool drop = false;
        const auto s = impl->status(e.error, drop);
        if (drop) impl.reset();
        return s;
    }
    return Keychain::errSecSuccess;
}

OSStatus fail(std::unique_ptr<Store::Impl>& impl, const GError* e) {
    bool drop = false;
    const auto s = impl->status(e, drop);
    if (drop) impl.reset();
    return s;
}

} // namespace

OSStatus Store::copy(const Query& query, std::optional<Bytes>& out) const {
    std::lock_guard lock(mutex_);
    out.reset();
    if (auto s = connect(address_, impl_); s != Keychain::errSecSuccess) return s;
    ItemList items;
    if (auto s = search(impl_, query, items); s != Keychain::errSecSuccess) return s;
    if (!items.list) return Keychain::errSecItemNotFound;
    auto* item = static_cast<SecretItem*>(items.list->data);
    if (secret_item_get_locked(item)) return Keychain::errSecInteractionNotAllowed;
    Error e;
    if (!secret_item_load_secret_sync(item, nullptr, e.out())) return fail(impl_, e.error);
    Value value{secret_item_get_secret(item)};
    if (value.value) {
        gsize length = 0;
        const gchar* data = secret_value_get(value.value, &length);
        out = Bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
    }
    return Keychain::errSecSuccess;
}

OSStatus Store::update(const Query& query, ByteView secret) {
    std::lock_guard lock(mutex_);
    if (auto s = connect(address_, impl_); s != Keychain::errSecSuccess) return s;
    ItemList items;
    if (auto s = search(impl_, query, items); s != Keychain::errSecSuccess) return s;
    if (!items.list) return Keychain::errSecItemNotFound;
    auto* item = static_cast<SecretItem*>(items.list->data);
    if (secret_item_get_locked(item)) return Keychain::errSecInteractionNotAllowed;
    Value value{secret_value_new(reinterpret_cast<const gchar*>(secret.data()), gssize(secret.size()), "text/plain")};
    Error e;
    if (!secret_item_set_secret_sync(item, value.value, nullptr, e.out())) return fail(impl_, e.error);
    return Keychain::errSecSuccess;
}

OSStatus Store::add(const Query& query, ByteView secret, const std::string& label) {
    std::lock_guard lock(mutex_);
    if (auto s = connect(address_, impl_); s != Keychain::errSecSuccess) return s;
    ItemList existing;
    if (auto s = search(impl_, query, existing); s != Keychain::errSecSuccess) return s;
    if (existing.list) return Keychain::errSecDuplicateItem;
    Error e;
    Ref<SecretCollection> collection(
        secret_collection_for_alias_sync(impl_->service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, e.out()));
    if (e) return fail(impl_, e.error);
    if (!collection.object) return errSecNoSuchKeychain;
    if (secret_collection_get_locked(collection.object)) return Keychain::errSecInteractionNotAllowed;
    Attributes attributes(query);
    Value value{secret_value_new(reinterpret_cast<const gchar*>(secret.data()), gssize(secret.size()), "text/plain")};
    Ref<SecretItem> item(secret_item_create_sync(collection.object, schema(), attributes.table, label.c_str(), value.value,
                                                 SECRET_ITEM_CREATE_NONE, nullptr, e.out()));
    if (e) return fail(impl_, e.error);
    return item.object ? Keychain::errSecSuccess : Keychain::errSecIO;
}

OSStatus Store::remove(const Query& query) {
    std::lock_guard lock(mutex_);
    if (auto s = connect(address_, impl_); s != Keychain::errSecSuccess) return s;
    ItemList items;
    if (auto s = search(impl_, query, items); s != Keychain::errSecSuccess) return s;
    if (!items.list) return Keychain::errSecItemNotFound;
    for (GList* l = items.list; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) return Keychain::errSecInteractionNotAllowed;
        Error e;
        if (!secret_item_delete_sync(item, nullptr, e.out())) return fail(impl_, e.error);
    }
    return Keychain::errSecSuccess;
}

} // namespace Platform::Secrets
