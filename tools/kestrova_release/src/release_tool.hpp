// The publisher's side of the update record: signing keys, signed records and feed documents.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace kestrova::release_tool {

// Writes a new Ed25519 private key (its 32-byte seed as 64 hex digits and a line break) to a new
// file readable by its owner only; refuses a path where anything exists. Returns the public key
// as 64 hex digits: the value of the build setting KESTROVA_UPDATE_SIGNING_PUBLIC_KEY.
std::expected<std::string, Error> generate_key(const std::filesystem::path& key_file);

struct RecordRequest {
  std::filesystem::path key_file;
  std::string version;
  std::string download_url;
  std::filesystem::path release_file;
  bool mandatory = false;
};

// The update record of a release, as JSON: `sha256` is the release file's digest text and
// `signature_hex` the key's signature over exactly that text.
std::expected<std::string, Error> make_record(const RecordRequest& request);

// The feed document {"update": record} for a record given as JSON; the record is checked first.
std::expected<std::string, Error> make_feed(std::string_view record_json);

}  // namespace kestrova::release_tool
