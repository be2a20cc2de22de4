// Answers GET requests with the files of one folder, for the test server executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrova/test_http_server/loopback_server.hpp"

namespace kestrova::testing {

// The file that the request target names under `root` (absolute and canonical): the target's path part,
// percent-decoded, taken relative to `root`; query and fragment are ignored. Fails on a target that
// does not start with '/', holds a ".." segment, a backslash, a NUL or a bad escape, or whose canonical
// path leaves `root` (through a symbolic link, say).
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root,
                                                         std::string_view target);

// 200 with the file as body (read when it is sent), 403 Forbidden for a target that
// resolve_static_path refuses, 404 Not Found for anything but a regular file, 405 Method Not Allowed
// for methods other than GET and HEAD.
Response serve_static_file(const std::filesystem::path& root, const RecordedRequest& request);

}  // namespace kestrova::testing
