/*
 * Asks GSettings whether any of three lock-related keys is read-only, and caches such an answer
 * for a few seconds. The cache takes its reader and clock as functions, so it does not depend on
 * GSettings itself.
 */
#include "Platform/Session/LockSettingsPolicy.hpp"

#include <gio/gio.h>

namespace morlane {

bool gsettingsLockKeysManaged() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not owned
    if (!source) return false;
    struct Key {
        const char* schema;
        const char* key;
    };
    constexpr Key keys[] = {{"org.gnome.desktop.screensaver", "lock-enabled"},
                            {"org.gnome.desktop.screensaver", "lock-delay"},
                            {"org.gnome.desktop.session", "idle-delay"}};
    for (const auto& k : keys) {
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, k.schema, TRUE);
        if (!schema) continue;
        bool fixed = false;
        // GSettings treats asking about an unknown key as a fatal programming error.
        if (g_settings_schema_has_key(schema, k.key)) {
            GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
            fixed = !g_settings_is_writable(settings, k.key);
            g_object_unref(settings);
        }
        g_settings_schema_unref(schema);
        if (fixed) return true;
    }
    return false;
}

bool CachedLockSettingsPolicy::managed() {
    const double now = now_();
    // After a read at 100.0, a call at 104.9 gets the cached answer and one at 105.0 reads again,
    // as does a clock that went backwards.
    if (!readAt_ || now - *readAt_ >= interval || now < *readAt_) {
        managed_ = read_();
        readAt_ = now;
    }
    return managed_;
}

}  // namespace morlane
