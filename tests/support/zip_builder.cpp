/*
 * Writes ZIP archives through libzip and then, on request, alters single header fields in the
 * finished file. `write` must come first, as the `set_` functions work on an archive that already
 * exists. They share `patch_entry`, which finds an entry through the central directory and hands
 * over the offsets of both its headers, so that the two copies of a field change together. The
 * entry's data and checksum stay as written, which is how a test gets an archive whose headers
 * contradict its contents. Failures reported through `broken` are thrown as `std::runtime_error`.
 */
#include "zip_builder.hpp"

#include <zip.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zip_builder {
namespace {

[[noreturn]] void broken(const std::string& what) {
  throw std::runtime_error("zip_builder: " + what);
}

// A set `file` wins over `data`. Its two zeros mean from the start to the end of the file; the
// last zero of the buffer call leaves the buffer's ownership with the caller.
zip_source_t* source_of(zip_t* archive, const Entry& entry) {
  if (!entry.file.empty()) return zip_source_file(archive, entry.file.c_str(), 0, 0);
  // libzip copies nothing here, so the buffer must outlive zip_close: `entry` does.
  return zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
}

void add(zip_t* archive, const Entry& entry) {
  zip_int64_t index = -1;
  if (entry.directory) {
    index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
  } else {
    zip_source_t* source = source_of(archive, entry);
    if (source == nullptr) broken("no source for " + entry.name);
    // The raw flag keeps the name's bytes as given. With the overwrite flag, a name that occurs
    // twice replaces the earlier entry instead of failing.
    index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    // libzip takes over the source only when the add succeeds; after a failure it is still ours to
    // free.
    if (index < 0) zip_source_free(source);
  }
  if (index < 0) broken(std::string("cannot add ") + entry.name + ": " + zip_strerror(archive));
  const auto at = static_cast<zip_uint64_t>(index);
  if (!entry.directory &&
      zip_set_file_compression(archive, at, entry.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, entry.level) != 0)
    broken("compression of " + entry.name);
  // A fixed time stamp, so the same entries always make the same archive (and the same digest).
  if (zip_file_set_mtime(archive, at, 1767225600, 0) != 0) broken("time of " + entry.name);
  // The Unix mode belongs in the upper 16 bits of the external attributes: octal 0100755 is 0x81ED
  // and becomes 0x81ED0000.
  if (entry.unix_mode &&
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16) != 0)
    broken("mode of " + entry.name);
}

// ZIP numbers are little-endian: the bytes 50 4B 05 06 read as 0x06054B50. The bounds check turns
// a damaged offset into an exception.
std::uint32_t read32(const std::string& bytes, std::size_t at) {
  if (at + 4 > bytes.size()) broken("truncated archive");
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}
// This reads four bytes and keeps the lower two, so two more bytes must follow the field. That
// holds for the header fields read below.
std::uint32_t read16(const std::string& bytes, std::size_t at) {
  return read32(bytes, at) & 0xFFFFu;
}

void write32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
}

}  // namespace

void write(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  // `ZIP_EXCL` refuses an existing file, so an older archive has to go first.
  std::filesystem::remove(path);
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (archive == nullptr) broken("cannot create " + path.string());
  for (const Entry& entry : entries) {
    try {
      add(archive, entry);
    } catch (...) {
      // Discarding frees the archive without writing anything, so a failed entry leaves no partial
      // file.
      zip_discard(archive);
      throw;
    }
  }
  // An archive without entries is not written by libzip at all; write the bare end record.
  if (entries.empty()) {
    zip_discard(archive);
    std::ofstream out(path, std::ios::binary);
    // The 18 bytes after the signature are zero: no entries, an empty directory and no comment.
    const char end_record[22] = {'P', 'K', 5, 6};
    out.write(end_record, sizeof end_record);
    return;
  }
  // libzip reads the entries' data only in this call, so the buffers and files they name must
  // still exist. After a failure the archive stays open, and the error text is copied before
  // discarding frees it.
  if (zip_close(archive) != 0) {
    const std::string why = zip_strerror(archive);
    zip_discard(archive);
    broken("cannot write " + path.string() + ": " + why);
  }
}

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Calls `patch(central, local)` with the offsets of both headers of the first entry named `name`.
template <class Patch>
void patch_entry(const std::filesystem::path& path, const std::string& name, Patch patch) {
  std::string bytes = read_all(path);
  if (bytes.size() < 22) broken("not an archive");
  // The end record is 22 bytes long plus an optional comment, so the search starts at the last
  // possible place and moves back. In a 300-byte archive it starts at 278. The check for 0 comes
  // before the decrement because the offset is unsigned and would wrap.
  std::size_t end = bytes.size() - 22;
  while (read32(bytes, end) != 0x06054b50u) {
    if (end == 0) broken("no end record");
    --end;
  }
  // Offset 10 of the end record holds the number of entries, offset 16 the start of the central
  // directory.
  const std::uint32_t count = read16(bytes, end + 10);
  std::size_t at = read32(bytes, end + 16);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (read32(bytes, at) != 0x02014b50u) broken("bad central directory");
    const std::size_t name_length = read16(bytes, at + 28);
    if (name_length == name.size() && bytes.compare(at + 46, name_length, name) == 0) {
      const std::size_t local = read32(bytes, at + 42);
      if (read32(bytes, local) != 0x04034b50u) broken("bad local header");
      patch(bytes, at, local);
      // The file is rewritten only after both headers were found and patched. Patches must keep
      // the length, or the offsets stored in the archive would no longer fit.
      write_all(path, bytes);
      return;
    }
    // A central header has 46 fixed bytes, then name, extra field and comment. For "a.txt" without
    // the other two, the next header begins 51 bytes on.
    at += 46 + name_length + read16(bytes, at + 30) + read16(bytes, at + 32);
  }
  broken("no entry " + name);
}

}  // namespace

// Changes the uncompressed size only; the compressed size stays, so an entry of 5 bytes can claim
// to unpack to 4000000.
void set_declared_size(const std::filesystem::path& path, const std::string& name, std::uint32_t size) {
  patch_entry(path, name, [size](std::string& bytes, std::size_t central, std::size_t local) {
    write32(bytes, central + 24, size);
    write32(bytes, local + 22, size);
  });
}

// The data is not compressed again, only its label changes. The low byte goes first, so method 14
// is stored as 0E 00.
void set_method(const std::filesystem::path& path, const std::string& name, std::uint16_t method) {
  patch_entry(path, name, [method](std::string& bytes, std::size_t central, std::size_t local) {
    for (const std::size_t at : {central + 10, local + 8}) {
      bytes[at] = static_cast<char>(method & 0xFFu);
      bytes[at + 1] = static_cast<char>(method >> 8);
    }
  });
}

// With equal lengths no length field or offset has to change; "xx/a" can become "../a". Later
// patches of this entry must use the new name, since the search compares stored names.
void set_stored_name(const std::filesystem::path& path, const std::string& name, const std::string& stored) {
  if (stored.size() != name.size()) broken("a stored name must keep its length");
  patch_entry(path, name, [&stored](std::string& bytes, std::size_t central, std::size_t local) {
    bytes.replace(central + 46, stored.size(), stored);
    bytes.replace(local + 30, stored.size(), stored);
  });
}

// Each entry contains its own name, so an unpacked file shows which entry it came from.
std::vector<Entry> named(const std::vector<std::string>& names) {
  std::vector<Entry> entries;
  for (const std::string& name : names) entries.push_back(Entry{.name = name, .data = name});
  return entries;
}

}  // namespace zip_builder
