#pragma once
// Read-only access to a ZIP archive, entry by entry: the stored name, the declared size, the Unix
// mode and a stream of the decompressed data. It never writes files itself; the caller decides
// where (and whether) an entry's data goes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct zip;
struct zip_file;

namespace platform {

struct ZipCloser {
  void operator()(zip* archive) const noexcept;
  void operator()(zip_file* entry) const noexcept;
};

// An open archive; closed when destroyed.
struct ZipArchive {
  std::unique_ptr<zip, ZipCloser> handle;
};

// What the archive's directory declares of one entry.
struct ZipEntry {
  std::string name;                        // exactly as stored, bytes not re-encoded
  std::uint64_t size = 0;                  // declared uncompressed size
  std::optional<std::uint32_t> unix_mode;  // only when the archive records Unix as its maker
};

// An entry's decompressed data; closed when destroyed.
struct ZipEntryStream {
  std::unique_ptr<zip_file, ZipCloser> handle;
};

enum class ZipOpenStatus { opened, file_unreadable, not_an_archive };

struct ZipOpened {
  ZipOpenStatus status = ZipOpenStatus::not_an_archive;
  ZipArchive archive;  // set when opened
};

// Opens the file read-only and reads its directory with consistency checks.
ZipOpened zip_open_archive(const std::filesystem::path& path);

std::uint64_t zip_entry_count(const ZipArchive& archive);

// The entry's directory data and an open stream of its contents; nothing when either cannot be had.
struct ZipOpenedEntry {
  ZipEntry entry;
  ZipEntryStream stream;
};
std::optional<ZipOpenedEntry> zip_open_entry(ZipArchive& archive, std::uint64_t index);

// One read of decompressed data: `bytes` read (0 at the end of the data), or `failed` when the
// data is damaged and cannot be decompressed.
struct ZipRead {
  std::size_t bytes = 0;
  bool failed = false;
};
ZipRead zip_read(ZipEntryStream& stream, std::span<std::byte> buffer);

}  // namespace platform
