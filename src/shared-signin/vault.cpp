#include "shared-signin/vault.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "common/glib_ptr.h"
#include "common/utf8.h"

namespace kelmi::signin {
namespace {

// The generic schema that other keyring clients use. Without DONT_MATCH_NAME every search would also
// require xdg:schema and miss the items that clients without a schema stored.
const SecretSchema* entry_schema() {
    static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

using SecretValuePtr = HandlePtr<SecretValue, RefFunctions<secret_value_ref, secret_value_unref>>;

// The outcome of one asynchronous call: set by its callback. Shared with the callback so that a
// call given up on can still complete later without touching freed memory.
struct Pending {
    GObjectPtr<GAsyncResult> result;
};

// Runs secret-store calls on a private main context, so that a service that never answers (an
// activation that never completes, a prompt nobody answers) cannot hold the caller past `bound`:
// shortly before it every call in flight is cancelled, and at the bound given up on.
class BoundedCalls {
public:
    explicit BoundedCalls(std::chrono::milliseconds bound)
        : context_(GMainContextPtr::adopt(g_main_context_new())),
          cancellable_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {
        g_main_context_push_thread_default(context_.get());
        deadline_ = add_timer(bound - kGrace, &BoundedCalls::on_deadline);
        give_up_ = add_timer(bound, &BoundedCalls::on_give_up);
    }
    BoundedCalls(const BoundedCalls&) = delete;
    BoundedCalls& operator=(const BoundedCalls&) = delete;

    ~BoundedCalls() {
        g_source_destroy(deadline_.get());
        g_source_destroy(give_up_.get());
        // Let the objects already released finish their clean-up (signal unsubscriptions).
        for (int i = 0; i < 64 && g_main_context_iteration(context_.get(), FALSE); ++i) {
        }
        g_main_context_pop_thread_default(context_.get());
    }

    GCancellable* cancellable() const { return cancellable_.get(); }

    // Starts a call with start(callback, user_data) and waits for it. Nothing when it was given up on.
    template <class Start>
    std::shared_ptr<Pending> run(Start&& start) {
        if (gave_up_) return nullptr;
        auto pending = std::make_shared<Pending>();
        auto* handle = new std::shared_ptr<Pending>(pending);
        start(&BoundedCalls::on_done, static_cast<gpointer>(handle));
        while (!pending->result) {
            if (gave_up_) return nullptr;
            g_main_context_iteration(context_.get(), TRUE);
        }
        return pending;
    }

    // The text for a failed call: the client's message, or the bound when the call was cut short.
    std::string failure(const GError* error) const {
        if (g_cancellable_is_cancelled(cancellable_.get()) || error == nullptr) return timed_out_text();
        return error->message;
    }
    static std::string timed_out_text() {
        return "the secret store did not answer within " + std::to_string(VAULT_CALL_BOUND.count()) + " ms";
    }

private:
    // Cancelled calls normally report back at once; the last stretch of the bound is left for that.
    static constexpr std::chrono::milliseconds kGrace{50};

    GSourcePtr add_timer(std::chrono::milliseconds after, GSourceFunc fn) {
        auto source = GSourcePtr::adopt(g_timeout_source_new(static_cast<guint>(after.count())));
        g_source_set_callback(source.get(), fn, this, nullptr);
        g_source_attach(source.get(), context_.get());
        return source;
    }
    static gboolean on_deadline(gpointer self) {
        g_cancellable_cancel(static_cast<BoundedCalls*>(self)->cancellable_.get());
        return G_SOURCE_REMOVE;
    }
    static gboolean on_give_up(gpointer self) {
        static_cast<BoundedCalls*>(self)->gave_up_ = true;
        return G_SOURCE_REMOVE;
    }
    static void on_done(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Pending>> handle(static_cast<std::shared_ptr<Pending>*>(data));
        (*handle)->result = GObjectPtr<GAsyncResult>::ref(result);
    }

    GMainContextPtr context_;  // released last: after the sources, and once popped
    GObjectPtr<GCancellable> cancellable_;
    GSourcePtr deadline_;
    GSourcePtr give_up_;
    bool gave_up_ = false;
};

// The search attributes; the strings are borrowed from `ids`, which outlives the table.
GHashTablePtr attributes_of(const VaultIds& ids) {
    auto table = GHashTablePtr::adopt(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(ids.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(ids.user.c_str()));
    return table;
}

// A proxy of our own for the Secret Service on the session bus (not the process-wide shared one,
// whose signal handlers would stay bound to this call's private context).
Result<GObjectPtr<SecretService>, std::string> open_service(BoundedCalls& calls) {
    auto done = calls.run([&](GAsyncReadyCallback cb, gpointer data) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, calls.cancellable(), cb, data);
    });
    if (!done) return Err(BoundedCalls::timed_out_text());
    GErrorPtr error;
    auto service =
        GObjectPtr<SecretService>::adopt(secret_service_open_finish(done->result.get(), error.out()));
    if (!service) return Err(calls.failure(error.get()));
    return service;
}

// The matching items, each an owned reference.
Result<GObjectListPtr, std::string> search(BoundedCalls& calls, SecretService* service, const VaultIds& ids,
                                           SecretSearchFlags flags) {
    const auto attributes = attributes_of(ids);
    auto done = calls.run([&](GAsyncReadyCallback cb, gpointer data) {
        secret_service_search(service, entry_schema(), attributes.get(), flags, calls.cancellable(), cb,
                              data);
    });
    if (!done) return Err(BoundedCalls::timed_out_text());
    GErrorPtr error;
    auto items =
        GObjectListPtr::adopt(secret_service_search_finish(service, done->result.get(), error.out()));
    if (error) return Err(calls.failure(error.get()));
    return items;
}

// Whether any of the items is locked. Nothing here ever asks to unlock: gnome-keyring shows its
// unlock prompt for such a request, and a call cut short at the bound would cancel the prompt it
// is showing, which gnome-keyring-daemon 42 does not survive. A locked entry is a failure instead.
bool any_locked(const GObjectListPtr& items) {
    for (GList* l = items.get(); l != nullptr; l = l->next) {
        if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return true;
    }
    return false;
}

constexpr std::string_view kLockedText = "the secret store entry is locked";

// The default collection, when there is one and it is unlocked. Neither a missing one (whose
// creation would ask the user for a password) nor a locked one is asked for.
Result<GObjectPtr<SecretCollection>, std::string> default_collection(BoundedCalls& calls,
                                                                     SecretService* service) {
    auto done = calls.run([&](GAsyncReadyCallback cb, gpointer data) {
        secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                    calls.cancellable(), cb, data);
    });
    if (!done) return Err(BoundedCalls::timed_out_text());
    GErrorPtr error;
    auto collection = GObjectPtr<SecretCollection>::adopt(
        secret_collection_for_alias_finish(done->result.get(), error.out()));
    if (error) return Err(calls.failure(error.get()));
    if (!collection) return Err(std::string("the secret store has no default collection"));
    if (secret_collection_get_locked(collection.get()))
        return Err(std::string("the default collection of the secret store is locked"));
    return collection;
}

}  // namespace

VaultIds vault_ids(std::string service) {
    return VaultIds{std::move(service), "shared"};
}

Result<std::optional<std::string>, std::string> vault_read(const VaultIds& ids) {
    BoundedCalls calls(VAULT_CALL_BOUND);
    auto service = open_service(calls);
    if (!service) return Err(std::move(service.error()));
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    auto items = search(calls, service->get(), ids, flags);
    if (!items) return Err(std::move(items.error()));

    // Clients that replace items by their whole attribute set leave duplicates: the newest wins.
    SecretItem* newest = nullptr;
    for (GList* l = items->get(); l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (newest == nullptr || secret_item_get_modified(item) > secret_item_get_modified(newest))
            newest = item;
    }
    if (newest == nullptr) return std::optional<std::string>();

    // A locked item comes back without its secret.
    const auto value = SecretValuePtr::adopt(secret_item_get_secret(newest));
    if (!value) return Err(kLockedText);
    // The binary form: the text form stops at a NUL and refuses other content types.
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    if (!is_valid_utf8(text)) return Err(std::string("the stored secret is not UTF-8 text"));
    return std::optional<std::string>(std::move(text));
}

Status vault_store(const VaultIds& ids, std::string_view secret) {
    BoundedCalls calls(VAULT_CALL_BOUND);
    auto service = open_service(calls);
    if (!service) return Err(std::move(service.error()));
    const auto flags = SECRET_SEARCH_ALL;
    auto items = search(calls, service->get(), ids, flags);
    if (!items) return Err(std::move(items.error()));

    if (any_locked(*items)) return Err(kLockedText);

    const auto value = SecretValuePtr::adopt(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));

    if (items->get() != nullptr) {
        // Set the secret in place: the item keeps whatever attributes its client gave it, and no
        // second item appears beside it.
        for (GList* l = items->get(); l != nullptr; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            auto done = calls.run([&](GAsyncReadyCallback cb, gpointer data) {
                secret_item_set_secret(item, value.get(), calls.cancellable(), cb, data);
            });
            if (!done) return Err(BoundedCalls::timed_out_text());
            GErrorPtr error;
            const gboolean ok = secret_item_set_secret_finish(item, done->result.get(), error.out());
            if (!ok) return Err(calls.failure(error.get()));
        }
        return {};
    }

    // A new item in the default collection, with the attributes and label that the common keyring
    // clients give theirs (the schema's name is added as "xdg:schema").
    auto collection = default_collection(calls, service->get());
    if (!collection) return Err(std::move(collection.error()));
    const auto attributes = attributes_of(ids);
    const std::string label = "Password for '" + ids.user + "' on '" + ids.service + "'";
    auto done = calls.run([&](GAsyncReadyCallback cb, gpointer data) {
        secret_item_create(collection->get(), entry_schema(), attributes.get(), label.c_str(), value.get(),
                           SECRET_ITEM_CREATE_REPLACE, calls.cancellable(), cb, data);
    });
    if (!done) return Err(BoundedCalls::timed_out_text());
    GErrorPtr error;
    const auto created =
        GObjectPtr<SecretItem>::adopt(secret_item_create_finish(done->result.get(), error.out()));
    if (!created) return Err(calls.failure(error.get()));
    return {};
}

Status vault_clear(const VaultIds& ids) {
    BoundedCalls calls(VAULT_CALL_BOUND);
    auto service = open_service(calls);
    if (!service) return Err(std::move(service.error()));
    auto items = search(calls, service->get(), ids, SECRET_SEARCH_ALL);
    if (!items) return Err(std::move(items.error()));
    // A locked match cannot be deleted: the entry would stay while the clear said it is gone.
    if (any_locked(*items)) return Err(kLockedText);
    for (GList* l = items->get(); l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        auto done = calls.run([&](GAsyncReadyCallback cb, gpointer data) {
            secret_item_delete(item, calls.cancellable(), cb, data);
        });
        if (!done) return Err(BoundedCalls::timed_out_text());
        GErrorPtr error;
        const gboolean ok = secret_item_delete_finish(item, done->result.get(), error.out());
        if (!ok) return Err(calls.failure(error.get()));
    }
    return {};
}

}  // namespace kelmi::signin
