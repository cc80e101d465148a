/*
 * Each keychain call becomes a job that makes blocking libsecret calls on one dedicated thread,
 * while the caller waits on a condition variable for the result, a prompt or the deadline. A
 * subclass of SecretService reports when a prompt starts and ends to the worker, which it finds
 * through data attached to the service object. A caller that gives up marks the worker as
 * abandoned, and later calls are refused until the job in flight returns. GLib errors are folded
 * into KeychainStatus values on the way back. The keychain object and the thread share ownership
 * of the worker, so either may go first.
 */
#include "Platform/Keychain/SecretServiceKeychain.hpp"

// The D-Bus path functions (items by object path) sit in the part of the API marked unstable.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Foundation/Log.hpp"

namespace morlane {

namespace {

// With SECRET_SCHEMA_NONE the schema name takes part in matching, so items stored under one name
// are not found after the name changes. The entry with a null name ends the attribute list.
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

// Frees the error a GLib call may leave behind, on every path out of the scope. GLib expects the
// error pointer to be null on entry, so each call that can fail gets a holder of its own.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error != nullptr) g_error_free(error);
    }
};

// Tests the sources from the most specific to the most general: libsecret's own codes, the D-Bus
// name of a remote error, GDBus codes, then I/O errors. A call that failed without setting an
// error ends as internalError.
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
    // Every remote error returns from inside this block, so the G_DBUS_ERROR switch below sees
    // only errors that carry no remote name.
    if (g_dbus_error_is_remote_error(error)) {
        gchar* remote = g_dbus_error_get_remote_error(error);
        // The name is a newly allocated string; copying and freeing it here lets the comparisons
        // below return early without a leak.
        std::string name = remote != nullptr ? remote : "";
        g_free(remote);
        if (name == "org.freedesktop.Secret.Error.IsLocked") return KeychainStatus::interactionNotAllowed;
        // A call to an object path that no longer exists can come back under any of these names,
        // so an item deleted in the meantime reads as not found.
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
    // This includes G_IO_ERROR_CANCELLED, which an operation reports after the destructor cancels
    // it.
    if (error->domain == G_IO_ERROR) return KeychainStatus::notAvailable;
    return KeychainStatus::internalError;
}

// The views need not end in a zero byte, so they are copied into strings for the C call. The table
// holds its own copies of the values, and the caller drops it with g_hash_table_unref.
GHashTable* attributesFor(std::string_view service, std::string_view account) {
    const std::string s(service);
    const std::string a(account);
    return secret_attributes_build(&kSchema, "service", s.c_str(), "account", a.c_str(), nullptr);
}

// The matching items, or nullptr with a status. The caller frees the list.
GList* search(SecretService* secretService, std::string_view service, std::string_view account,
              SecretSearchFlags flags, GCancellable* cancellable, std::int32_t& status) {
    GHashTable* attributes = attributesFor(service, account);
    ErrorHolder holder;
    GList* items = secret_service_search_sync(secretService, &kSchema, attributes, flags, cancellable, &holder.error);
    g_hash_table_unref(attributes);
    // A null list means either a failure or no match, so the error has to be looked at before the
    // list is.
    if (holder.error != nullptr) {
        status = statusFor(holder.error);
        g_list_free_full(items, g_object_unref);
        return nullptr;
    }
    status = items == nullptr ? KeychainStatus::itemNotFound : KeychainStatus::success;
    return items;
}

// The explicit size keeps zero bytes inside the data, where a negative length would make libsecret
// measure a C string. The value copies the bytes, and the caller releases it with
// secret_value_unref.
SecretValue* valueFor(ByteView data) {
    return secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                            kContentType);
}

const Log& log() {
    static const Log instance("keychain");
    return instance;
}

}  // namespace

// State shared by the callers and the keyring thread. The mutex guards the queue, the three flags,
// each job's skip mark and each call's result, and `changed` announces changes to them. The
// service pointer is set before the thread starts and stays the same afterwards, so jobs read it
// without the lock.
struct SecretServiceKeychain::Worker {
    struct Job {
        std::function<void()> run;
        bool skip = false;  // its caller stopped waiting before it started
    };

    SecretService* service = nullptr;  // one reference
    GCancellable* cancellable = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Job>> jobs;
    bool stopping = false;
    bool prompting = false;  // the keyring shows a window and waits for its answer
    bool abandoned = false;  // a caller stopped waiting for the operation in flight
    std::thread thread;

    ~Worker() {
        if (service != nullptr) {
            // The service object may have other references, so the raw pointer back to this worker
            // is cleared first; a later prompt then finds no worker instead of a destroyed one.
            g_object_set_data(G_OBJECT(service), "morlane-keyring-worker", nullptr);
            g_object_unref(service);
        }
        g_object_unref(cancellable);
    }

    // Runs jobs one at a time in the order they were queued, so the keyring operations of one
    // keychain object never overlap.
    void run() {
        pthread_setname_np(pthread_self(), "keyring");
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || !jobs.empty(); });
                // Stopping alone does not end the loop: the queue is emptied first, and jobs
                // marked skip are dropped without running. The thread returns once nothing is
                // left.
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
                if (job->skip) continue;
            }
            // The job runs without the lock. Callers can then time out meanwhile, and
            // setPrompting, which is reached on this same thread from inside the job, can take the
            // mutex.
            job->run();
            std::lock_guard lock(mutex);
            // The job in flight has returned, whatever its outcome, so new calls may be queued
            // again.
            if (abandoned) {
                abandoned = false;
                log().notice("The keyring answered again", {});
            }
        }
    }

    void setPrompting(bool on) {
        std::lock_guard lock(mutex);
        // A repeated report changes nothing, so the notice is logged once per change and waiting
        // callers are not woken for it.
        if (prompting == on) return;
        prompting = on;
        if (on) {
            log().notice("The keyring shows a window and waits for an answer there (for example a password for a "
                         "new keyring); trust records are not stored or read until it is answered",
                         {});
        }
        changed.notify_all();
    }

    // Runs `job` on the keyring's thread and waits for it, but not for a person and not past
    // the deadline; `refusal` makes the answer then.
    template <class Result>
    Result call(std::function<Result(SecretService*, GCancellable*)> job,
                const std::function<Result(std::int32_t)>& refusal) {
        // The caller may be gone by the time the job finishes, so the result lives on the heap and
        // is shared with the job instead of sitting in this frame. For the same reason, jobs have
        // to own copies of their arguments.
        auto result = std::make_shared<std::optional<Result>>();  // guarded by `mutex`
        auto queued = std::make_shared<Job>();
        queued->run = [this, result, job = std::move(job)] {
            Result value = job(service, cancellable);
            std::lock_guard lock(mutex);
            *result = std::move(value);
            // Callers and the keyring thread wait on the same condition variable, so all are woken
            // and each tests its own predicate.
            changed.notify_all();
        };
        std::unique_lock lock(mutex);
        if (stopping) return refusal(KeychainStatus::notAvailable);
        // An operation someone gave up on still occupies the thread, so a new call is refused at
        // once instead of queueing behind it. The status tells an open window from a silent
        // keyring.
        if (abandoned) return refusal(prompting ? KeychainStatus::interactionNotAllowed : KeychainStatus::notAvailable);
        jobs.push_back(queued);
        changed.notify_all();
        // The time counts from queueing and so includes the wait behind earlier jobs: if those
        // take 10 of the 25 seconds, 15 remain for this one.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(kCallDeadline));
        changed.wait_until(lock, deadline, [&] { return result->has_value() || prompting; });
        // The result is tested before anything else, so an answer that arrives together with a
        // prompt or the deadline is still delivered.
        if (result->has_value()) return std::move(**result);
        queued->skip = true;  // not started yet: it never will
        // Stays set until run() finishes a job. A job that has already started is not stopped by
        // this; it runs to its end and its result is dropped.
        abandoned = true;
        // For a window, setPrompting has already logged the reason.
        if (!prompting) {
            log().error("The keyring has not answered for {} s; its calls are refused until it does",
                        {pub(std::to_string(static_cast<int>(kCallDeadline)))});
        }
        return refusal(prompting ? KeychainStatus::interactionNotAllowed : KeychainStatus::notAvailable);
    }
};

namespace {

// libsecret runs every window of the keyring ("prompts") through these two methods of the
// service; a subclass watches them so that a caller can stop waiting for a person.
using PromptAsync = void (*)(SecretService*, SecretPrompt*, const GVariantType*, GCancellable*, GAsyncReadyCallback,
                             gpointer);
using PromptFinish = GVariant* (*)(SecretService*, GAsyncResult*, GError**);
using PromptSync = GVariant* (*)(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError**);
// The base class's own prompt methods, saved by initWatchedClass when GObject sets up the
// subclass, before any instance exists. The watchers below pass every call on through them.
PromptAsync parentPromptAsync = nullptr;
PromptFinish parentPromptFinish = nullptr;
PromptSync parentPromptSync = nullptr;
constexpr const char* kWorkerKey = "morlane-keyring-worker";  // as ~Worker clears it

// Does nothing while no worker is attached, which is the case while connect() is still opening the
// service.
void notePrompt(SecretService* service, bool on) {
    if (auto* worker = static_cast<SecretServiceKeychain::Worker*>(g_object_get_data(G_OBJECT(service), kWorkerKey))) {
        worker->setPrompting(on);
    }
}

void watchedPromptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType* type, GCancellable* cancellable,
                        GAsyncReadyCallback callback, gpointer data) {
    // Reported before the prompt starts, so that the waiting caller is released even if the window
    // stays open for long. The matching end is reported by watchedPromptFinish.
    notePrompt(self, true);
    parentPromptAsync(self, prompt, type, cancellable, callback, data);
}

GVariant* watchedPromptFinish(SecretService* self, GAsyncResult* result, GError** error) {
    GVariant* value = parentPromptFinish(self, result, error);
    // The prompt is over whether it was answered, dismissed or failed; the value and the error
    // pass through unchanged.
    notePrompt(self, false);
    return value;
}

// Holds the keyring thread until the window closes. The caller does not wait that long, because
// the first report wakes it.
GVariant* watchedPromptSync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                            const GVariantType* type, GError** error) {
    notePrompt(self, true);
    GVariant* value = parentPromptSync(self, prompt, cancellable, type, error);
    notePrompt(self, false);
    return value;
}

// GObject copies the parent's class structure into the subclass before this runs, so the slots
// still hold the parent's methods and have to be saved before they are overwritten.
void initWatchedClass(gpointer klass, gpointer) {
    auto* serviceClass = static_cast<SecretServiceClass*>(klass);
    parentPromptAsync = serviceClass->prompt_async;
    parentPromptFinish = serviceClass->prompt_finish;
    parentPromptSync = serviceClass->prompt_sync;
    serviceClass->prompt_async = watchedPromptAsync;
    serviceClass->prompt_finish = watchedPromptFinish;
    serviceClass->prompt_sync = watchedPromptSync;
}

// A GType name can be registered only once per process; the static local ensures that, also when
// several threads get here first. The sizes are the parent's because the subclass adds no fields.
GType watchedServiceType() {
    static const GType type = g_type_register_static_simple(
        SECRET_TYPE_SERVICE, "MorlanePromptWatchingService", sizeof(SecretServiceClass), initWatchedClass,
        sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

}  // namespace

// The worker has to arrive with its service set and its key attached, since the new thread may use
// them at once.
SecretServiceKeychain::SecretServiceKeychain(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {
    // The thread shares the worker: it may outlive this object (see the destructor).
    worker_->thread = std::thread([w = worker_] { w->run(); });
}

SecretServiceKeychain::~SecretServiceKeychain() {
    {
        std::lock_guard lock(worker_->mutex);
        // Set before the cancellation, so no job can be queued after it. Jobs still waiting are
        // marked to be dropped, which leaves at most the running one to wait for.
        worker_->stopping = true;
        for (auto& job : worker_->jobs) job->skip = true;
        worker_->changed.notify_all();
    }
    // An operation a window holds is cancelled, which dismisses the window; libsecret then still
    // waits for the keyring to confirm, which a keyring that is not answering never does. The
    // thread is then left to end by itself rather than waited for.
    g_cancellable_cancel(worker_->cancellable);
    bool stuck = false;
    {
        std::lock_guard lock(worker_->mutex);
        stuck = worker_->abandoned;
    }
    if (stuck) {
        // The detached thread holds its own reference to the worker, so the mutex, the queue and
        // the service stay valid until run() returns.
        worker_->thread.detach();
    } else {
        worker_->thread.join();
    }
}

// Opens the connection and its session on the calling thread, as no worker exists yet. Passing the
// watched type makes libsecret create an instance of the subclass, without which prompts would go
// unnoticed.
std::shared_ptr<SecretServiceKeychain> SecretServiceKeychain::connect() {
    ErrorHolder holder;
    SecretService* service =
        secret_service_open_sync(watchedServiceType(), nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &holder.error);
    if (service == nullptr) return nullptr;
    auto worker = std::make_shared<Worker>();
    // The worker takes over the reference that the open call returned and drops it in its
    // destructor.
    worker->service = service;
    g_object_set_data(G_OBJECT(worker->service), kWorkerKey, worker.get());
    // The constructor is private, which rules out make_shared here.
    return std::shared_ptr<SecretServiceKeychain>(new SecretServiceKeychain(std::move(worker)));
}

KeychainMatch SecretServiceKeychain::copyMatching(const KeychainQuery& query) {
    return worker_->call<KeychainMatch>(
        [query](SecretService* service, GCancellable* cancellable) -> KeychainMatch {
            // SECRET_SEARCH_NONE yields at most one item. The unlock flag is left out, so a search
            // does not ask the user to unlock anything. Secrets are loaded only when the bytes are
            // wanted; a query for all data combines both flags.
            int flags = query.matchAll ? SECRET_SEARCH_ALL : SECRET_SEARCH_NONE;
            if (query.result == KeychainQuery::Result::data) flags |= SECRET_SEARCH_LOAD_SECRETS;
            std::int32_t status = 0;
            GList* items = search(service, query.service, query.account, static_cast<SecretSearchFlags>(flags),
                                  cancellable, status);
            if (items == nullptr) return {status, {}};

            std::vector<Bytes> values;
            for (GList* node = items; node != nullptr; node = node->next) {
                auto* item = static_cast<SecretItem*>(node->data);
                if (query.result == KeychainQuery::Result::data) {
                    SecretValue* value = secret_item_get_secret(item);
                    if (value == nullptr) {
                        // A search also finds locked items, but their secrets are not loaded. One
                        // such item fails the whole lookup, and the values gathered before it are
                        // discarded.
                        status = secret_item_get_locked(item) ? KeychainStatus::interactionNotAllowed
                                                              : KeychainStatus::internalError;
                        break;
                    }
                    gsize length = 0;
                    const gchar* bytes = secret_value_get(value, &length);
                    // The bytes belong to the secret value, so they are copied before it is
                    // released. The length comes from libsecret, which keeps zero bytes intact.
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
            // No values are gathered for this kind of query, so the return has to come before
            // values.front(). For the other two kinds, a successful search leaves at least one
            // value.
            if (query.result == KeychainQuery::Result::none) return match;
            if (query.matchAll) {
                match.result = std::move(values);
            } else {
                match.result = std::move(values.front());
            }
            return match;
        },
        [](std::int32_t status) { return KeychainMatch{status, {}}; });
}

namespace {
// For calls that answer with a bare status, the refusal is that status itself.
std::function<std::int32_t(std::int32_t)> asStatus() {
    return [](std::int32_t status) { return status; };
}
}  // namespace

std::int32_t SecretServiceKeychain::add(std::string_view service, std::string_view account, ByteView data) {
    return worker_->call<std::int32_t>(
        [service = std::string(service), account = std::string(account), data = Bytes(data.begin(), data.end())](
            SecretService* secretService, GCancellable* cancellable) -> std::int32_t {
            std::int32_t status = 0;
            // Storing with the attributes of an existing item would replace its secret, so the
            // search has to come first to report duplicateItem. Jobs run one at a time, so two
            // adds through this object cannot both pass the check.
            GList* existing = search(secretService, service, account, SECRET_SEARCH_NONE, cancellable, status);
            g_list_free_full(existing, g_object_unref);
            if (status == KeychainStatus::success) return KeychainStatus::duplicateItem;
            // Only a clear "not found" leads on to storing; a failed search says nothing about
            // whether the item exists.
            if (status != KeychainStatus::itemNotFound) return status;

            GHashTable* attributes = attributesFor(service, account);
            SecretValue* value = valueFor(data);
            // The label is what keyring tools display, such as "mail (anna)" for service "mail"
            // and account "anna". Searches here go by the attributes, not by it.
            const std::string label = service + " (" + account + ")";
            ErrorHolder holder;
            // If there is no default collection yet, libsecret has one created, and that is when
            // the keyring may ask for a new password.
            gboolean stored = secret_service_store_sync(secretService, &kSchema, attributes, SECRET_COLLECTION_DEFAULT,
                                                        label.c_str(), value, cancellable, &holder.error);
            secret_value_unref(value);
            g_hash_table_unref(attributes);
            return stored ? KeychainStatus::success : statusFor(holder.error);
        },
        asStatus());
}

std::int32_t SecretServiceKeychain::update(std::string_view service, std::string_view account, ByteView data) {
    return worker_->call<std::int32_t>(
        [service = std::string(service), account = std::string(account), data = Bytes(data.begin(), data.end())](
            SecretService* secretService, GCancellable* cancellable) -> std::int32_t {
            std::int32_t status = 0;
            GList* items = search(secretService, service, account, SECRET_SEARCH_ALL, cancellable, status);
            if (items == nullptr) return status;
            SecretValue* value = valueFor(data);
            // Stops at the first failure and undoes nothing: with three items and a failure on the
            // second, the first has the new bytes and the third keeps the old ones.
            for (GList* node = items; node != nullptr && status == KeychainStatus::success; node = node->next) {
                ErrorHolder holder;
                if (!secret_item_set_secret_sync(static_cast<SecretItem*>(node->data), value, cancellable,
                                                 &holder.error)) {
                    status = statusFor(holder.error);
                }
            }
            secret_value_unref(value);
            g_list_free_full(items, g_object_unref);
            return status;
        },
        asStatus());
}

std::int32_t SecretServiceKeychain::deleteItem(ByteView persistentReference) {
    return worker_->call<std::int32_t>(
        [path = toString(persistentReference)](SecretService* service, GCancellable* cancellable) -> std::int32_t {
            // libsecret requires a well-formed object path. A reference from another backend, such
            // as "memory:1", does not start with a slash and is answered here without a call to
            // the keyring.
            if (!g_variant_is_object_path(path.c_str())) return KeychainStatus::itemNotFound;
            ErrorHolder holder;
            // The item has to be loaded before it can be deleted; a path that names no item
            // already fails here, and statusFor turns that into itemNotFound.
            SecretItem* item =
                secret_item_new_for_dbus_path_sync(service, path.c_str(), SECRET_ITEM_NONE, cancellable, &holder.error);
            if (item == nullptr) return statusFor(holder.error);
            ErrorHolder deletion;
            gboolean deleted = secret_item_delete_sync(item, cancellable, &deletion.error);
            g_object_unref(item);
            return deleted ? KeychainStatus::success : statusFor(deletion.error);
        },
        asStatus());
}

}  // namespace morlane
