#pragma once
// The page's files compiled into the executable: each one Brotli stream with its content type,
// plus the content-policy hash sources that go with the page. The table itself is generated at
// build time from the finished page (see tools/asset_table).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace page_assets {

struct Asset {
  std::string_view path;          // "/index.html", "/assets/…"; matched exactly
  std::string_view compressed;    // one Brotli stream
  std::size_t unpacked_size = 0;  // bytes after unpacking
  std::string_view content_type;  // sent with the reply
};

// Hash sources of the inline scripts and styles of one HTML document.
struct DocumentHashes {
  std::string_view document;
  std::span<const std::string_view> script_hashes;
  std::span<const std::string_view> style_hashes;
};

struct AssetSet {
  std::span<const Asset> files;
  std::span<const std::string_view> script_hashes;  // added to script-src of every document
  std::span<const DocumentHashes> document_hashes;  // per-document extras
  std::string_view policy_template;                 // the page's content policy, with placeholders
};

// The table linked into this executable.
AssetSet embedded();

// The file stored under exactly this path, or nothing.
const Asset* find(const AssetSet& set, std::string_view path);

// The file's original bytes.
Result<std::string> unpack(const Asset& asset);

// The policy with extra sources appended to its script-src and style-src directives.
std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> script_sources,
                               std::span<const std::string_view> style_sources);

// One reply of the page's own origin.
struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> content_security_policy;  // HTML replies only
};

// Answers a request for `path` from the table; HTML replies carry `policy` with the hash sources.
Reply serve(const AssetSet& set, std::string_view policy, std::string_view path);

}  // namespace page_assets
