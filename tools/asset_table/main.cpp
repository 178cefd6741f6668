// Writes the launcher's embedded page table: every page file as one Brotli stream with its
// content type, the content-policy source of the page script's SHA-256 and the hash sources of
// each HTML document's inline scripts and styles, and the page's policy text.
//
//   asset_table OUTPUT.cpp PAGE_DIR POLICY_FILE /index.html /assets/… (each path once)

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("Brotli compression failed");
  out.resize(size);
  return out;
}

// The content-policy source form of a SHA-256 digest: 'sha256-<Base64>'.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64)) + "'";
}

std::string content_type(const std::string& path) {
  static const std::map<std::string, std::string> by_extension{{".html", "text/html; charset=utf-8"},
                                                               {".js", "text/javascript; charset=utf-8"},
                                                               {".css", "text/css; charset=utf-8"},
                                                               {".ttf", "font/ttf"},
                                                               {".woff2", "font/woff2"},
                                                               {".png", "image/png"},
                                                               {".jpg", "image/jpeg"},
                                                               {".svg", "image/svg+xml"},
                                                               {".wav", "audio/wav"},
                                                               {".json", "application/json"}};
  const auto dot = path.rfind('.');
  const auto found = dot == std::string::npos ? by_extension.end() : by_extension.find(path.substr(dot));
  if (found == by_extension.end()) throw std::runtime_error("no content type for " + path);
  return found->second;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Bodies of the inline elements `tag` of an HTML document; scripts with a src are not inline.
std::vector<std::string> inline_elements(const std::string& html, const std::string& tag) {
  std::vector<std::string> bodies;
  std::size_t at = 0;
  while ((at = html.find("<" + tag, at)) != std::string::npos) {
    const auto open_end = html.find('>', at);
    const auto close = html.find("</" + tag, open_end);
    if (open_end == std::string::npos || close == std::string::npos) break;
    const auto opening = html.substr(at, open_end - at);
    if (opening.find(" src=") == std::string::npos)
      bodies.push_back(html.substr(open_end + 1, close - open_end - 1));
    at = close;
  }
  return bodies;
}

// A C++ string literal of arbitrary bytes; octal escapes of three digits never run on.
std::string literal(const std::string& bytes) {
  std::string out = "\"";
  std::size_t line = 0;
  for (const unsigned char byte : bytes) {
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
    out += escaped;
    if (++line % 40 == 0) out += "\"\n    \"";
  }
  return out + "\"";
}

std::string quoted(const std::string& text) {
  return literal(text);
}

std::string hash_list(const std::string& name, const std::vector<std::string>& hashes) {
  std::string out = "const std::string_view " + name + "[] = {";
  for (const auto& hash : hashes) out += quoted(hash) + ", ";
  if (hashes.empty()) out += "\"\"";  // a zero-length array is not allowed; the span below skips it
  return out + "};\n";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 5) {
    std::cerr << "usage: asset_table OUTPUT.cpp PAGE_DIR POLICY_FILE PATH...\n";
    return 2;
  }
  const std::string output = argv[1], page_dir = argv[2], policy_file = argv[3];
  std::string policy = read_file(policy_file);
  while (!policy.empty() && (policy.back() == '\n' || policy.back() == '\r')) policy.pop_back();

  std::ostringstream table, data, documents;
  std::vector<std::string> script_hashes;
  std::size_t index = 0, document_index = 0;
  for (int arg = 4; arg < argc; ++arg, ++index) {
    const std::string path = argv[arg];
    const auto bytes = read_file(page_dir + path);
    const auto type = content_type(path);
    data << "const char kFile" << index << "[] =\n    " << literal(compress(bytes)) << ";\n";
    table << "    {" << quoted(path) << ", {kFile" << index << ", sizeof kFile" << index << " - 1}, "
          << bytes.size() << "u, " << quoted(type) << "},\n";
    if (ends_with(path, ".js")) script_hashes.push_back(hash_source(bytes));
    if (ends_with(path, ".html")) {
      std::vector<std::string> scripts, styles;
      for (const auto& body : inline_elements(bytes, "script")) scripts.push_back(hash_source(body));
      for (const auto& body : inline_elements(bytes, "style")) styles.push_back(hash_source(body));
      const auto n = std::to_string(document_index++);
      data << hash_list("kDocScripts" + n, scripts) << hash_list("kDocStyles" + n, styles);
      documents << "    {" << quoted(path) << ", {kDocScripts" << n << ", " << scripts.size()
                << "}, {kDocStyles" << n << ", " << styles.size() << "}},\n";
    }
  }

  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << "// Generated by tools/asset_table from the finished page. Do not edit.\n"
      << "#include \"shell/page_assets.hpp\"\n\nnamespace page_assets {\nnamespace {\n\n"
      << data.str() << hash_list("kScriptHashes", script_hashes) << "const Asset kFiles[] = {\n"
      << table.str() << "};\n"
      << "const DocumentHashes kDocuments[] = {\n"
      << documents.str() << "};\n"
      << "const char kPolicy[] = " << literal(policy) << ";\n\n}  // namespace\n\n"
      << "AssetSet embedded() {\n  return AssetSet{kFiles, {kScriptHashes, " << script_hashes.size()
      << "}, kDocuments, {kPolicy, sizeof kPolicy - 1}};\n}\n\n}  // namespace page_assets\n";
  if (!out.flush()) throw std::runtime_error("cannot write " + output);
  return 0;
} catch (const std::exception& error) {
  std::cerr << "asset_table: " << error.what() << "\n";
  return 1;
}
