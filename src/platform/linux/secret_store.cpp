/*
 * Keeps text secrets in the desktop's Secret Service through libsecret, found by a service and
 * user pair. Reading, writing and erasing each begin by connecting anew and requiring an existing,
 * unlocked default collection; without one they give up instead of asking the user to unlock it.
 * Reading and erasing then share one search, while writing creates or replaces the item directly.
 * No state is kept between calls, and GLib references and errors are held by unique_ptr wrappers.
 */
#include "platform/secret_store.hpp"

#include <memory>

#include <libsecret/secret.h>

namespace platform::secret_store {

namespace {

// The deleters here need no null check, because unique_ptr does not call its deleter for a null
// pointer.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

// Frees the list nodes and drops the reference on each item, so an item taken from the list is
// only borrowed and must not outlive it.
struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using OwnedItems = std::unique_ptr<GList, ItemListFree>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// The schema is named after the service; its attributes tell the entry's service and user apart.
SecretSchema schema_for(const Entry& entry) {
  SecretSchema schema{};
  // Borrows the entry's string, so the entry must outlive the schema. The zeroed remainder of the
  // attribute array marks where the attributes end.
  schema.name = entry.service.c_str();
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

std::unique_ptr<GHashTable, HashTableUnref> attributes_for(const Entry& entry) {
  // Created without free functions, the table stores bare pointers: the keys are literals and the
  // values belong to the entry, which must outlive the table. The casts only satisfy GLib's
  // non-const parameters.
  std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(entry.user.c_str()));
  return table;
}

// A fresh connection per call, so the collection's locked state is read from the store now rather
// than from a proxy cached earlier in the process.
struct Store {
  Owned<SecretService> service;
  // Declared after the service, so it is released before the connection it came from.
  Owned<SecretCollection> collection;
};

// The default collection, only when it exists and is unlocked. Nothing here may prompt.
std::optional<Store> open_default_collection() {
  GError* raw_error = nullptr;
  Owned<SecretService> service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                        SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
  OwnedError error(raw_error);
  if (!service) return std::nullopt;
  // GLib expects the error pointer to be null on entry; any earlier error is already owned by
  // `error`.
  raw_error = nullptr;
  Owned<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw_error));
  error.reset(raw_error);
  // The lookup can also yield null without an error when no default collection exists, so the
  // pointer is tested rather than the error.
  if (!collection || secret_collection_get_locked(collection.get())) return std::nullopt;
  return Store{std::move(service), std::move(collection)};
}

// Matching items without unlocking anything; `load_secrets` also fetches their secrets.
std::optional<OwnedItems> search(const Store& store, const Entry& entry, bool all, bool load_secrets) {
  const SecretSchema schema = schema_for(entry);
  auto attributes = attributes_for(entry);
  int flags = SECRET_SEARCH_NONE;
  if (all) flags |= SECRET_SEARCH_ALL;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  GError* raw_error = nullptr;
  GList* items = secret_collection_search_sync(store.collection.get(), &schema, attributes.get(),
                                               static_cast<SecretSearchFlags>(flags), nullptr, &raw_error);
  OwnedError error(raw_error);
  if (error) return std::nullopt;
  return OwnedItems(items);
}

}  // namespace

std::optional<std::string> read(const Entry& entry) {
  auto store = open_default_collection();
  if (!store) return std::nullopt;
  auto items = search(*store, entry, /*all=*/false, /*load_secrets=*/true);
  // The first test catches a failed search, the second an empty result; the caller sees no value
  // in either case.
  if (!items || !*items) return std::nullopt;
  auto* item = static_cast<SecretItem*>(items->get()->data);
  if (secret_item_get_locked(item)) return std::nullopt;
  std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
  if (!value) return std::nullopt;
  // Gives null unless the value's content type is text/plain, the type that write stores. The text
  // belongs to `value`, so it is copied before returning.
  const gchar* text = secret_value_get_text(value.get());
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

Outcome write(const Entry& entry, std::string_view secret) {
  auto store = open_default_collection();
  if (!store) return Outcome::unavailable;
  const SecretSchema schema = schema_for(entry);
  auto attributes = attributes_for(entry);
  // The explicit length matters because a string_view need not end in a null byte.
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  const std::string label = entry.service + " " + entry.user;
  GError* raw_error = nullptr;
  // With the replace flag, an item that has the same attributes is overwritten, so repeated writes
  // do not pile up duplicates.
  Owned<SecretItem> item(secret_item_create_sync(store->collection.get(), &schema, attributes.get(),
                                                 label.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE,
                                                 nullptr, &raw_error));
  OwnedError error(raw_error);
  return item ? Outcome::done : Outcome::failed;
}

Outcome erase(const Entry& entry) {
  auto store = open_default_collection();
  if (!store) return Outcome::unavailable;
  // Asks for every match, so duplicates go too, and skips loading secrets that deletion does not
  // need. An empty result skips the loop and counts as done, so erasing an absent entry succeeds.
  auto items = search(*store, entry, /*all=*/true, /*load_secrets=*/false);
  if (!items) return Outcome::failed;
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    GError* raw_error = nullptr;
    const gboolean deleted =
        secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, &raw_error);
    OwnedError error(raw_error);
    // Stops at the first failure without undoing anything: if the second of three items fails, the
    // first is gone and the third remains.
    if (!deleted) return Outcome::failed;
  }
  return Outcome::done;
}

}  // namespace platform::secret_store
