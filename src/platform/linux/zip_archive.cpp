#include "platform/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace platform {

void ZipCloser::operator()(zip* archive) const noexcept {
  zip_discard(archive);
}
void ZipCloser::operator()(zip_file* entry) const noexcept {
  zip_fclose(entry);
}

ZipOpened zip_open_archive(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {ZipOpenStatus::file_unreadable, {}};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return {ZipOpenStatus::file_unreadable, {}};
  }
  int error = 0;
  // On success the archive owns the descriptor; on failure it is still ours.
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr && error == ZIP_ER_EXISTS) {
    // The strict open refuses a name stored twice, after every other consistency check has passed.
    // Such an archive is opened as it is, so that the entry checks refuse the repeated name as an
    // unsafe entry rather than the whole file as unreadable.
    error = 0;
    archive = zip_fdopen(fd, ZIP_RDONLY, &error);
  }
  if (archive == nullptr) {
    ::close(fd);
    const bool io = error == ZIP_ER_READ || error == ZIP_ER_SEEK || error == ZIP_ER_OPEN;
    return {io ? ZipOpenStatus::file_unreadable : ZipOpenStatus::not_an_archive, {}};
  }
  return {ZipOpenStatus::opened, ZipArchive{std::unique_ptr<zip, ZipCloser>(archive)}};
}

std::uint64_t zip_entry_count(const ZipArchive& archive) {
  const zip_int64_t count = zip_get_num_entries(archive.handle.get(), 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::optional<ZipOpenedEntry> zip_open_entry(ZipArchive& archive, std::uint64_t index) {
  zip_t* handle = archive.handle.get();
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(handle, index, ZIP_FL_ENC_RAW, &stat) != 0) return std::nullopt;
  if ((stat.valid & ZIP_STAT_NAME) == 0 || (stat.valid & ZIP_STAT_SIZE) == 0) return std::nullopt;

  ZipEntry entry;
  entry.name = stat.name;
  entry.size = stat.size;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(handle, index, 0, &system, &attributes) != 0) return std::nullopt;
  if (system == ZIP_OPSYS_UNIX) entry.unix_mode = attributes >> 16;

  zip_file_t* stream = zip_fopen_index(handle, index, 0);
  if (stream == nullptr) return std::nullopt;
  return ZipOpenedEntry{std::move(entry), ZipEntryStream{std::unique_ptr<zip_file, ZipCloser>(stream)}};
}

ZipRead zip_read(ZipEntryStream& stream, std::span<std::byte> buffer) {
  const zip_int64_t got = zip_fread(stream.handle.get(), buffer.data(), buffer.size());
  if (got < 0) return {0, true};
  return {static_cast<std::size_t>(got), false};
}

}  // namespace platform
