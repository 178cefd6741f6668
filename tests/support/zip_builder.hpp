#pragma once
// Builds real ZIP files for tests with libzip, hostile ones included: any stored name, directory
// entries, Unix modes (symbolic links), entries streamed from large (sparse) files, and declared
// sizes that lie about the data.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zip_builder {

struct Entry {
  std::string name;                        // stored as given, bytes not re-encoded
  std::string data;                        // the entry's contents...
  std::filesystem::path file;              // ...or, when set, the contents of this file (streamed)
  std::optional<std::uint32_t> unix_mode;  // full st_mode, recorded with Unix as the maker
  bool directory = false;                  // a directory entry (name should end in "/")
  bool store = false;                      // stored uncompressed instead of deflated
  std::uint32_t level = 0;                 // deflate level, 0 for libzip's default
};

// Writes a new archive at `path` (replacing a file there) holding the entries in order.
void write(const std::filesystem::path& path, const std::vector<Entry>& entries);

// Rewrites the uncompressed size that both the local header and the central directory declare
// for the entry named `name`, leaving its data as it is.
void set_declared_size(const std::filesystem::path& path, const std::string& name, std::uint32_t size);

// Rewrites the compression method that both headers declare for the entry named `name`.
void set_method(const std::filesystem::path& path, const std::string& name, std::uint16_t method);

// Rewrites the name of the entry named `name` in both headers to `stored`, of the same length; so
// an archive can hold a name twice, which libzip itself refuses to write.
void set_stored_name(const std::filesystem::path& path, const std::string& name, const std::string& stored);

// A small archive for the given entry names, each holding its own name as contents.
std::vector<Entry> named(const std::vector<std::string>& names);

}  // namespace zip_builder
