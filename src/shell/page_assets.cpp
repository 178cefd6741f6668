/*
 * Answers page requests from a table of compressed files. A request looks its path up, unpacks the
 * match into a new string and, for HTML, gets a content policy put together from the caller's
 * policy and the table's hash sources. Unpacked files are not kept, so every request decompresses
 * again. A missing path or a bad stream becomes a 404 or 500 reply.
 */
#include "shell/page_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <vector>

namespace page_assets {

const Asset* find(const AssetSet& set, std::string_view path) {
  const auto match = std::find_if(set.files.begin(), set.files.end(),
                                  [&](const Asset& asset) { return asset.path == path; });
  // The result points into the table's own storage and is valid only as long as that is.
  return match == set.files.end() ? nullptr : &*match;
}

Result<std::string> unpack(const Asset& asset) {
  std::string bytes(asset.unpacked_size, '\0');
  // Goes in as the room available and comes back as the number of bytes produced.
  std::size_t written = bytes.size();
  const auto* input = reinterpret_cast<const std::uint8_t*>(asset.compressed.data());
  const auto status = BrotliDecoderDecompress(asset.compressed.size(), input, &written,
                                              reinterpret_cast<std::uint8_t*>(bytes.data()));
  // A stream longer than the recorded size runs out of room and fails in the decoder. A shorter
  // one succeeds but leaves written too small, so both tests are needed.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || written != asset.unpacked_size)
    return fail("The launcher page is damaged.");
  return bytes;
}

namespace {

std::vector<std::string> split_directives(std::string_view policy) {
  std::vector<std::string> directives;
  std::size_t start = 0;
  // For "a; b" the first pass takes "a" and sets start to 2, the second takes " b", trims it to
  // "b" and sets start to 5, past the size of 4. A trailing semicolon leaves start equal to the
  // size, which gives an empty piece that is dropped.
  while (start <= policy.size()) {
    const auto end = std::min(policy.find(';', start), policy.size());
    auto directive = policy.substr(start, end - start);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
    if (!directive.empty()) directives.emplace_back(directive);
    start = end + 1;
  }
  return directives;
}

bool names_directive(const std::string& directive, std::string_view name) {
  // The name must end the directive or be followed by a space, so "script-src-elem 'self'" does
  // not count as script-src.
  return directive.starts_with(name) && (directive.size() == name.size() || directive[name.size()] == ' ');
}

void append_sources(std::string& directive, std::span<const std::string_view> sources) {
  for (const auto source : sources) {
    directive += ' ';
    directive += source;
  }
}

}  // namespace

std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> script_sources,
                               std::span<const std::string_view> style_sources) {
  std::string joined;
  for (auto& directive : split_directives(policy)) {
    // Sources only extend a directive that is already there: a policy without script-src gains
    // none, and its script sources are dropped.
    if (names_directive(directive, "script-src")) append_sources(directive, script_sources);
    if (names_directive(directive, "style-src")) append_sources(directive, style_sources);
    if (!joined.empty()) joined += "; ";
    joined += directive;
  }
  return joined;
}

namespace {

bool is_html(const Asset& asset) {
  return asset.content_type.starts_with("text/html");
}

std::string document_policy(const AssetSet& set, std::string_view policy, std::string_view path) {
  std::vector<std::string_view> scripts(set.script_hashes.begin(), set.script_hashes.end());
  std::vector<std::string_view> styles;
  for (const auto& entry : set.document_hashes) {
    // Every entry for this path adds its sources, on top of the scripts shared by all documents.
    if (entry.document != path) continue;
    scripts.insert(scripts.end(), entry.script_hashes.begin(), entry.script_hashes.end());
    styles.insert(styles.end(), entry.style_hashes.begin(), entry.style_hashes.end());
  }
  return policy_with_hashes(policy, scripts, styles);
}

}  // namespace

Reply serve(const AssetSet& set, std::string_view policy, std::string_view path) {
  const Asset* asset = find(set, path);
  if (asset == nullptr)
    return Reply{.status = 404, .content_type = "text/plain; charset=utf-8", .body = "Not found"};
  auto bytes = unpack(*asset);
  if (!bytes) return Reply{.status = 500, .content_type = "text/plain; charset=utf-8", .body = bytes.error()};
  Reply reply{.status = 200, .content_type = std::string(asset->content_type), .body = std::move(*bytes)};
  if (is_html(*asset)) reply.content_security_policy = document_policy(set, policy, path);
  return reply;
}

}  // namespace page_assets
