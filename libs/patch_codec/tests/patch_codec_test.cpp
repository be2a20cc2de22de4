/*
 * Tests the codec by round trips on generated files, by exchanging patches with the zstd command
 * where it is installed, and by feeding it input it must refuse. program() makes an older file,
 * next_release() derives the newer one from it, and decode() runs the two calls of the applying
 * side in their required order. The refusal tests are split by function: one covers what
 * patched_size() rejects from the frame alone, the other what shows only when apply_patch()
 * decodes.
 */
#include "kestrova/patch_codec/patch_codec.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kestrova/test_process/test_process.hpp"

namespace kestrova::patch_codec {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;

// 150 MiB, far above the size of any file made here, so only the case that sets its own limit runs
// into one.
constexpr std::uint64_t LIMIT = 157'286'400;
const fs::path ZSTD_COMMAND = "/usr/bin/zstd";
#ifdef _WIN32
constexpr bool WINDOWS_BUILD = true;
#else
constexpr bool WINDOWS_BUILD = false;
#endif

// Something like an executable: random code, with a little text repeated in it.
Bytes program(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on each run, as the standard defines this generator's output
  // exactly.
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    // Works in blocks of 4096 bytes: blocks 0, 3, 6 and so on hold the repeated text, the others
    // random bytes. Byte 5000 is in block 1, so it is random; byte 12,288 starts block 3, so it is
    // text.
    bytes[i] = (i / 4096) % 3 == 0 ? static_cast<std::byte>("kestrova "[i % 9]) : static_cast<std::byte>(generator());
  }
  return bytes;
}

// `base` with one function changed in the middle and a few bytes more at the end.
Bytes next_release(const Bytes& base) {
  Bytes next = base;
  // Needs a base of at least 400 bytes, or the index would run past the end. XOR with a nonzero
  // value makes sure that each of the 200 bytes differs from the base.
  for (std::size_t i = 0; i < 200; ++i) {
    next[next.size() / 2 + i] ^= std::byte{0x5A};
  }
  const std::string added = "version 0.3.0";
  for (const char c : added) {
    next.push_back(static_cast<std::byte>(c));
  }
  return next;
}

// Uses EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
// value. After a refused size it returns an empty result, which the caller's comparison then
// reports as well.
Bytes decode(const Bytes& base, const Bytes& patch) {
  const auto size = patched_size(patch, LIMIT);
  EXPECT_TRUE(size.has_value()) << size.error().message;
  if (!size) {
    return {};
  }
  Bytes out(*size);
  const auto applied = apply_patch(base, patch, out);
  EXPECT_TRUE(applied.has_value()) << applied.error().message;
  return out;
}

// A folder of its own for one test, with a random number in its name so that runs side by side do
// not share files. It is deleted with all its contents when the object goes, also when an ASSERT
// leaves the test early. Copying is forbidden because each copy would delete the same folder.
class TempFiles {
 public:
  TempFiles() : folder_(fs::temp_directory_path() / ("patch_codec_test_" + std::to_string(std::random_device{}()))) {
    fs::create_directories(folder_);
  }
  ~TempFiles() {
    // Taking the error code keeps remove_all from throwing for a file system error inside the
    // destructor.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;

  fs::path write(const std::string& name, const Bytes& bytes) const {
    const fs::path path = folder_ / name;
    // The stream is a temporary, closed at the end of this statement, so the file is flushed
    // before its path is handed to another process.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  Bytes read(const std::string& name) const {
    const fs::path path = folder_ / name;
    // Throws when the file is not there, which fails the test.
    Bytes bytes(fs::file_size(path));
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  fs::path path(const std::string& name) const { return folder_ / name; }

 private:
  fs::path folder_;
};

TEST(PatchCodecTest, APatchForASmallChangeIsSmallAndMakesTheNextReleaseExactly) {
  const Bytes base = program(2U * 1024U * 1024U, 1);
  const Bytes next = next_release(base);
  const auto patch = make_patch(base, next);
  ASSERT_TRUE(patch.has_value()) << patch.error().message;
  // The new file has 2,097,152 + 13 bytes, so the patch must stay under 41,943. Only 213 bytes are
  // new, and the rest can be copied from the base.
  EXPECT_LT(patch->size(), next.size() / 50);  // Under 2 % of the file.
  EXPECT_EQ(decode(base, *patch), next);
}

TEST(PatchCodecTest, PatchesGoBothWaysWithTheZstdCommand) {
  // Under wine the Linux command is found but given Windows paths: the Linux build runs it.
  if (WINDOWS_BUILD || !fs::exists(ZSTD_COMMAND)) {
    GTEST_SKIP() << "no zstd command";
  }
  const TempFiles files;
  const Bytes base = program(1024U * 1024U, 2);
  const Bytes next = next_release(base);
  const fs::path base_file = files.write("old", base);
  const fs::path next_file = files.write("new", next);

  // The command's patch, applied here.
  const auto made = test::run_process(ZSTD_COMMAND, {"zstd", "-q", "-19", "--long=27", "--patch-from=" + base_file.string(),
                                                     next_file.string(), "-o", files.path("by_command").string()});
  ASSERT_TRUE(made.exited && made.status == 0) << made.err;
  EXPECT_EQ(decode(base, files.read("by_command")), next);

  // Ours, decoded by the command.
  const auto patch = make_patch(base, next);
  ASSERT_TRUE(patch.has_value()) << patch.error().message;
  const fs::path ours = files.write("ours", *patch);
  const auto decoded = test::run_process(ZSTD_COMMAND, {"zstd", "-q", "-d", "--long=27", "--patch-from=" + base_file.string(),
                                                        ours.string(), "-o", files.path("decoded").string()});
  ASSERT_TRUE(decoded.exited && decoded.status == 0) << decoded.err;
  EXPECT_EQ(files.read("decoded"), next);
}

TEST(PatchCodecTest, RefusesWhatIsNoWholePatchOrMakesTooMuch) {
  const Bytes base = program(64U * 1024U, 3);
  const Bytes next = next_release(base);
  const Bytes patch = make_patch(base, next).value();
  // The frame itself stays whole, so only the comparison of its length with the patch's can notice
  // the extra byte.
  Bytes trailing = patch;
  trailing.push_back(std::byte{0});
  struct Case {
    std::string name;
    Bytes patch;
    std::uint64_t limit;
    std::string message;
  };
  const Case cases[] = {
      {"not zstd", Bytes(100, std::byte{'x'}), LIMIT, "the patch is not a zstd frame: Unknown frame descriptor"},
      {"empty", {}, LIMIT, "the patch is not a zstd frame: Src size is incorrect"},
      {"cut short", Bytes(patch.begin(), patch.begin() + 20), LIMIT, "the patch is not a zstd frame: Src size is incorrect"},
      {"a byte after the frame", trailing, LIMIT, "the patch has 1 bytes after its zstd frame"},
      {"one past the limit", patch, next.size() - 1,
       "the patch makes " + std::to_string(next.size()) + " bytes, more than the " + std::to_string(next.size() - 1) +
           " allowed"},
  };
  // The exact messages show which check refused the input, not merely that one did.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = patched_size(c.patch, c.limit);
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().message, c.message);
  }
  EXPECT_EQ(patched_size(patch, next.size()).value(), next.size());  // Exactly the limit is allowed.
}

TEST(PatchCodecTest, AnotherBaseOrADamagedPatchDoesNotDecode) {
  const Bytes base = program(256U * 1024U, 4);
  const Bytes next = next_release(base);
  const Bytes patch = make_patch(base, next).value();
  Bytes damaged = patch;
  // One flipped bit is enough: either the frame no longer decodes or the checksum of the result
  // differs.
  damaged[damaged.size() / 2] ^= std::byte{1};
  Bytes other_base = base;
  // Byte 4196 is in block 1, a random one. The patch copies that stretch from the base, so the
  // changed bit reaches the output and the checksum fails. A change in the text could go
  // unnoticed, as the same text can be copied from elsewhere.
  other_base[4096 + 100] ^= std::byte{1};  // In random code, which only the base holds.
  struct Case {
    std::string name;
    Bytes base;
    Bytes patch;
  };
  const Case cases[] = {
      {"another base", other_base, patch},
      {"no base", {}, patch},
      {"a damaged patch", base, damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has the right size, so a refusal comes from decoding and not from a buffer of the wrong
    // length; the message prefix checked below belongs to that failure alone.
    Bytes out(next.size());
    const auto applied = apply_patch(c.base, c.patch, out);
    ASSERT_FALSE(applied.has_value());
    EXPECT_TRUE(applied.error().message.starts_with("the patch does not decode against the installed file: "))
        << applied.error().message;
  }
}

}  // namespace
}  // namespace kestrova::patch_codec
