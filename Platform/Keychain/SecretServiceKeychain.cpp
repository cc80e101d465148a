#include "Platform/Keychain/SecretServiceKeychain.hpp"

// The D-Bus path functions (items by object path) sit in the part of the API marked unstable.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <string>

namespace morlane {

namespace {

const SecretSchema kSchema = {
    "com.tavrel.Quillbox.GenericPassword",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

constexpr const char* kContentType = "application/octet-stream";

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error != nullptr) g_error_free(error);
    }
};

std::int32_t statusFor(const GError* error) {
    if (error == nullptr) return KeychainStatus::internalError;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
        case SECRET_ERROR_IS_LOCKED:
            return KeychainStatus::interactionNotAllowed;
        case SECRET_ERROR_NO_SUCH_OBJECT:
            return KeychainStatus::itemNotFound;
        case SECRET_ERROR_ALREADY_EXISTS:
            return KeychainStatus::duplicateItem;
        default:
            return KeychainStatus::internalError;
        }
    }
    if (g_dbus_error_is_remote_error(error)) {
        gchar* remote = g_dbus_error_get_remote_error(error);
        std::string name = remote != nullptr ? remote : "";
        g_free(remote);
        if (name == "org.freedesktop.Secret.Error.IsLocked") return KeychainStatus::interactionNotAllowed;
        if (name == "org.freedesktop.Secret.Error.NoSuchObject" ||
            name == "org.freedesktop.DBus.Error.UnknownObject" ||
            name == "org.freedesktop.DBus.Error.UnknownMethod") {
            return KeychainStatus::itemNotFound;
        }
        if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
            name == "org.freedesktop.DBus.Error.NoReply") {
            return KeychainStatus::notAvailable;
        }
        return KeychainStatus::internalError;
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_UNKNOWN_METHOD:  // how libsecret reports an item path that does not exist
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
            return KeychainStatus::itemNotFound;
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
            return KeychainStatus::notAvailable;
        default:
            return KeychainStatus::internalError;
        }
    }
    if (error->domain == G_IO_ERROR) return KeychainStatus::notAvailable;
    return KeychainStatus::internalError;
}

GHashTable* attributesFor(std::string_view service, std::string_view account) {
    const std::string s(service);
    const std::string a(account);
    return secret_attributes_build(&kSchema, "service", s.c_str(), "account", a.c_str(), nullptr);
}

// The matching items, or nullptr with a status. The caller frees the list.
GList* search(SecretService* secretService, std::string_view service, std::string_view account,
              SecretSearchFlags flags, std::int32_t& status) {
    GHashTable* attributes = attributesFor(service, account);
    ErrorHolder holder;
    GList* items = secret_service_search_sync(secretService, &kSchema, attributes, flags, nullptr, &holder.error);
    g_hash_table_unref(attributes);
    if (holder.error != nullptr) {
        status = statusFor(holder.error);
        g_list_free_full(items, g_object_unref);
        return nullptr;
    }
    status = items == nullptr ? KeychainStatus::itemNotFound : KeychainStatus::success;
    return items;
}

SecretValue* valueFor(ByteView data) {
    return secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                            kContentType);
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(void* service) : service_(service) {}

SecretServiceKeychain::~SecretServiceKeychain() { g_object_unref(static_cast<SecretService*>(service_)); }

std::shared_ptr<SecretServiceKeychain> SecretServiceKeychain::connect() {
    ErrorHolder holder;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &holder.error);
    if (service == nullptr) return nullptr;
    return std::shared_ptr<SecretServiceKeychain>(new SecretServiceKeychain(service));
}

KeychainMatch SecretServiceKeychain::copyMatching(const KeychainQuery& query) {
    std::lock_guard lock(mutex_);
    auto* service = static_cast<SecretService*>(service_);
    int flags = query.matchAll ? SECRET_SEARCH_ALL : SECRET_SEARCH_NONE;
    if (query.result == KeychainQuery::Result::data) flags |= SECRET_SEARCH_LOAD_SECRETS;
    std::int32_t status = 0;
    GList* items = search(service, query.service, query.account, static_cast<SecretSearchFlags>(flags), status);
    if (items == nullptr) return {status, {}};

    std::vector<Bytes> values;
    for (GList* node = items; node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (query.result == KeychainQuery::Result::data) {
            SecretValue* value = secret_item_get_secret(item);
            if (value == nullptr) {
                status = secret_item_get_locked(item) ? KeychainStatus::interactionNotAllowed
                                                      : KeychainStatus::internalError;
                break;
            }
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            values.emplace_back(reinterpret_cast<const std::uint8_t*>(bytes),
                                reinterpret_cast<const std::uint8_t*>(bytes) + length);
            secret_value_unref(value);
        } else if (query.result == KeychainQuery::Result::persistentReference) {
            values.push_back(toBytes(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))));
        }
        if (!query.matchAll) break;
    }
    g_list_free_full(items, g_object_unref);
    if (status != KeychainStatus::success) return {status, {}};

    KeychainMatch match{KeychainStatus::success, {}};
    if (query.result == KeychainQuery::Result::none) return match;
    if (query.matchAll) {
        match.result = std::move(values);
    } else {
        match.result = std::move(values.front());
    }
    return match;
}

std::int32_t SecretServiceKeychain::add(std::string_view service, std::string_view account, ByteView data) {
    std::lock_guard lock(mutex_);
    auto* secretService = static_cast<SecretService*>(service_);
    std::int32_t status = 0;
    GList* existing = search(secretService, service, account, SECRET_SEARCH_NONE, status);
    g_list_free_full(existing, g_object_unref);
    if (status == KeychainStatus::success) return KeychainStatus::duplicateItem;
    if (status != KeychainStatus::itemNotFound) return status;

    GHashTable* attributes = attributesFor(service, account);
    SecretValue* value = valueFor(data);
    const std::string label = std::string(service) + " (" + std::string(account) + ")";
    ErrorHolder holder;
    gboolean stored = secret_service_store_sync(secretService, &kSchema, attributes, SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value, nullptr, &holder.error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    return stored ? KeychainStatus::success : statusFor(holder.error);
}

std::int32_t SecretServiceKeychain::update(std::string_view service, std::string_view account, ByteView data) {
    std::lock_guard lock(mutex_);
    auto* secretService = static_cast<SecretService*>(service_);
    std::int32_t status = 0;
    GList* items = search(secretService, service, account, SECRET_SEARCH_ALL, status);
    if (items == nullptr) return status;
    SecretValue* value = valueFor(data);
    for (GList* node = items; node != nullptr && status == KeychainStatus::success; node = node->next) {
        ErrorHolder holder;
        if (!secret_item_set_secret_sync(static_cast<SecretItem*>(node->data), value, nullptr, &holder.error)) {
            status = statusFor(holder.error);
        }
    }
    secret_value_unref(value);
    g_list_free_full(items, g_object_unref);
    return status;
}

std::int32_t SecretServiceKeychain::deleteItem(ByteView persistentReference) {
    std::lock_guard lock(mutex_);
    const std::string path = toString(persistentReference);
    if (!g_variant_is_object_path(path.c_str())) return KeychainStatus::itemNotFound;
    ErrorHolder holder;
    SecretItem* item = secret_item_new_for_dbus_path_sync(static_cast<SecretService*>(service_), path.c_str(),
                                                          SECRET_ITEM_NONE, nullptr, &holder.error);
    if (item == nullptr) return statusFor(holder.error);
    ErrorHolder deletion;
    gboolean deleted = secret_item_delete_sync(item, nullptr, &deletion.error);
    g_object_unref(item);
    return deleted ? KeychainStatus::success : statusFor(deletion.error);
}

}  // namespace morlane
