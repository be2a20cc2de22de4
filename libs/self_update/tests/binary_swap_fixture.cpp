/*
 * Runs executable swaps in a real folder while failing chosen steps and checking the swap's
 * guarantees around them. FaultyFileSystem describes each operation and passes it to call(), which
 * logs it, then fails, refuses or really performs it, and afterwards inspects the executable on
 * disk. BinarySwapTest resets the folder, builds that file system and the SwapContext, and reads
 * the outcome back. verified() supplies the releases by running the real download against a fake
 * client.
 */
#include "binary_swap_fixture.hpp"

#include <algorithm>
#include <future>

#include "download.hpp"
#include "kestrova/transport/http_client.hpp"
#include "kestrova/runtime/runtime.hpp"
#include "kestrova/text/text.hpp"

namespace kestrova::self_update::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only download_and_verify can make a VerifiedRelease, so this serves `bytes` from a fake client
// and signs a matching record, and the download's own checks run as usual.
VerifiedRelease verified(std::string_view bytes, platform::FileSystem* files, const fs::path& directory) {
  static const SigningKey key = generate_signing_key();
  FakeNetCrypto crypto;
  crypto.serve({.body = {std::string(bytes)}});
  const HttpClient client(ClientSettings{.net_crypto = crypto.provider()});
  const DownloadContext context{.client = client,
                                .signing_public_key = key.public_hex(),
                                .console = [](platform::Stream, std::string_view) {},
                                .write_ahead_files = files,
                                .write_ahead_directory = directory};
  const std::string digest = reference_sha256(bytes);
  runtime::Runtime runtime(1);
  // The signature is made over the digest's hex text, not over the release bytes.
  const UpdateMetadata record{.version_available = "0.2.0", .download_url = "http://127.0.0.1/app", .sha256 = digest,
                              .signature_hex = key.sign_hex(digest)};
  // Through an optional: the runtime hands a result over in a default-made value.
  auto release = runtime.block_on([&]() -> asio::awaitable<std::optional<std::expected<VerifiedRelease, Error>>> {
    // The coroutine reaches the locals through the lambda's captures; the lambda lives until the
    // end of this full expression, and block_on waits for the task within it.
    co_return co_await download_and_verify(context, record);
  }());
  runtime.shutdown();
  // A failed download makes value() throw here, so a test does not go on without a release.
  return std::move(release->value());
}

std::string rule_name(RunningImage rule) {
  return rule == RunningImage::ReplaceableInPlace ? "replaced in place" : "moved away";
}

// ---- FaultyFileSystem -------------------------------------------------------------------------

namespace {
platform::FileSystem& real() { return platform::real_file_system(); }
}  // namespace

// The executable must already be on disk with its final mode, because that mode is read here and
// later compared by holds_executable(); an unreadable one gives 0. `versions` lists the complete
// contents the executable may have. For "gateway.exe" the backup is "gateway.exe.old" in the same
// folder.
FaultyFileSystem::FaultyFileSystem(fs::path executable, std::vector<std::string> versions)
    : executable_(std::move(executable)),
      backup_(executable_.parent_path() / (executable_.filename().string() + ".old")),
      versions_(std::move(versions)),
      mode_(real().permissions(executable_).value_or(0)) {}

std::expected<void, Error> FaultyFileSystem::write_file(const fs::path& path, std::span<const std::byte> bytes,
                                                        std::uint32_t mode, platform::Durability how) {
  // The last argument is call()'s `refused`: a write to a path for which runs() is true fails with
  // running_image_code, unless a planned fault comes first.
  return call(
      Op::WriteFile, role_of(path), "write_file " + name(path), [&] { return real().write_file(path, bytes, mode, how); },
      runs(path));
}

std::expected<void, Error> FaultyFileSystem::create_file(const fs::path& path, std::span<const std::byte> bytes,
                                                         std::uint32_t mode, platform::Durability how) {
  // Counted for as long as the call lasts, together with publish(), so most_in_flight reaches 2
  // when two threads are putting a new file in place at once.
  const int now = ++swaps_in_flight;
  most_in_flight = std::max(most_in_flight.load(), now);
  auto result = call(
      Op::CreateFile, role_of(path), "create_file " + name(path),
      [&] {
        // Recorded inside the callback, so a call that was failed or refused by plan leaves no
        // entry, while one that fails in the real file system does.
        created.push_back({mode, how});
        return real().create_file(path, bytes, mode, how);
      },
      runs(path));
  --swaps_in_flight;
  return result;
}

std::expected<void, Error> FaultyFileSystem::copy_file(const fs::path& from, const fs::path& to, std::uint32_t mode,
                                                       platform::Durability how) {
  // The role, by which faults are chosen, is the source's, but the refusal looks at the
  // destination: a running image may be copied from, not copied over.
  return call(
      Op::CopyFile, role_of(from), "copy_file " + name(from) + " " + name(to),
      [&] {
        created.push_back({mode, how});
        return real().copy_file(from, to, mode, how);
      },
      runs(to));
}

// Sends the appends and the publishing of a real unnamed file through the owner's call(), so they
// are logged and can be made to fail like named operations. It keeps a reference to the owner,
// which must outlive it.
class FaultyUnnamedFile final : public platform::UnnamedFile {
 public:
  FaultyUnnamedFile(FaultyFileSystem& owner, std::unique_ptr<platform::UnnamedFile> file)
      : owner_(owner), file_(std::move(file)) {}

  std::expected<void, Error> append(std::span<const std::byte> bytes) override {
    // The file has no name yet, so a fault planned for an append must use Role::Other.
    return owner_.call(Op::Append, Role::Other, "append", [&] { return file_->append(bytes); });
  }

  std::expected<void, Error> publish(const fs::path& path, std::uint32_t mode) override {
    const int now = ++owner_.swaps_in_flight;
    owner_.most_in_flight = std::max(owner_.most_in_flight.load(), now);
    auto result = owner_.call(
        Op::Publish, owner_.role_of(path), "publish " + FaultyFileSystem::name(path),
        [&] {
          // publish() takes no durability argument; the entry is given FlushedToDisk so that it
          // has the same form as those of create_file and copy_file.
          owner_.created.push_back({mode, platform::Durability::FlushedToDisk});
          return file_->publish(path, mode);
        },
        owner_.runs(path));
    --owner_.swaps_in_flight;
    return result;
  }

 private:
  FaultyFileSystem& owner_;
  std::unique_ptr<platform::UnnamedFile> file_;
};

std::expected<std::unique_ptr<platform::UnnamedFile>, Error> FaultyFileSystem::create_unnamed_file(
    const fs::path& directory) {
  return call_for_value(Op::CreateUnnamed, role_of(directory), "create_unnamed_file",
                        [&]() -> std::expected<std::unique_ptr<platform::UnnamedFile>, Error> {
                          auto made = real().create_unnamed_file(directory);
                          if (!made) {
                            return std::unexpected(made.error());
                          }
                          // Wrapped here, or later appends and the publish would bypass the faults
                          // and the log.
                          return std::make_unique<FaultyUnnamedFile>(*this, std::move(*made));
                        });
}

std::expected<void, Error> FaultyFileSystem::rename(const fs::path& from, const fs::path& to) {
  // As with copying, only the destination can cause a refusal: a running image may be moved away
  // but not replaced.
  return call(
      Op::Rename, role_of(from), "rename " + name(from) + " " + name(to),
      [&]() -> std::expected<void, Error> {
        auto renamed = real().rename(from, to);
        // The running mark follows the file to its new name. After "gateway.exe" is renamed to
        // "gateway.exe.old", the mark is on the latter and the former name can be filled again. A
        // failed rename leaves the marks alone.
        if (renamed && running_images.erase(name(from)) > 0) {
          running_images.insert(name(to));
        }
        return renamed;
      },
      runs(to));
}

std::expected<void, Error> FaultyFileSystem::hard_link(const fs::path& target, const fs::path& link) {
  return call(Op::HardLink, role_of(target), "hard_link " + name(target) + " " + name(link), [&]() -> std::expected<void, Error> {
    auto linked = real().hard_link(target, link);
    // Both names now lead to the same running file, so the link is marked too and, unlike in a
    // rename, the target keeps its mark.
    if (linked && runs(target)) {
      running_images.insert(name(link));
    }
    return linked;
  });
}

std::expected<void, Error> FaultyFileSystem::remove(const fs::path& path) {
  return call(Op::Remove, role_of(path), "remove " + name(path), [&] { return real().remove(path); }, runs(path));
}

std::expected<void, Error> FaultyFileSystem::check_renamable(const fs::path& path) {
  return call(Op::CheckRenamable, role_of(path), "check_renamable " + name(path),
              [&] { return real().check_renamable(path); });
}

bool FaultyFileSystem::exists(const fs::path& path) {
  // The result is a plain bool, so an injected fault cannot be reported as an error; it shows as
  // false, as if the file were missing.
  bool found = false;
  (void)call(Op::Exists, role_of(path), "exists " + name(path), [&]() -> std::expected<void, Error> {
    found = real().exists(path);
    return {};
  });
  return found;
}

std::expected<std::uint32_t, Error> FaultyFileSystem::permissions(const fs::path& path) {
  return call_for_value(Op::Permissions, role_of(path), "permissions " + name(path), [&] { return real().permissions(path); });
}

std::expected<std::uint64_t, Error> FaultyFileSystem::file_size(const fs::path& path) {
  return call_for_value(Op::FileSize, role_of(path), "file_size " + name(path), [&] { return real().file_size(path); });
}

std::expected<void, Error> FaultyFileSystem::read_file(const fs::path& path,
                                                       const std::function<void(std::span<const std::byte>)>& on_chunk) {
  // An injected fault keeps the callback from running, so `on_chunk` then receives nothing.
  return call(Op::ReadFile, role_of(path), "read_file " + name(path), [&] { return real().read_file(path, on_chunk); });
}

std::expected<std::size_t, Error> FaultyFileSystem::read_at(const fs::path& path, std::uint64_t offset,
                                                           std::span<std::byte> into) {
  return call_for_value(Op::ReadAt, role_of(path), "read_at " + name(path), [&] { return real().read_at(path, offset, into); });
}

std::expected<std::vector<fs::path>, Error> FaultyFileSystem::list_directory(const fs::path& directory) {
  return call_for_value(Op::List, role_of(directory), "list_directory", [&] { return real().list_directory(directory); });
}

std::expected<void, Error> FaultyFileSystem::sync_directory(const fs::path& directory) {
  return call(Op::SyncDirectory, role_of(directory), "sync_directory", [&] { return real().sync_directory(directory); });
}

std::expected<platform::DirectoryLock, Error> FaultyFileSystem::lock_directory(const fs::path& directory,
                                                                               std::chrono::milliseconds patience,
                                                                               std::stop_token stop) {
  // `stop` can be moved because call() runs the callback at most once.
  return call_for_value(Op::Lock, role_of(directory), "lock_directory",
                        [&] { return real().lock_directory(directory, patience, std::move(stop)); });
}

// Asks from another thread, since a thread may not try a lock it holds itself.
void FaultyFileSystem::check_lock() {
  // Without a swap lock to watch, this check is off.
  if (swap_lock == nullptr) {
    return;
  }
  // get() waits for the answer, so the probe has given the lock back before the operation goes on.
  const bool free = std::async(std::launch::async, [lock = swap_lock] {
                      if (!lock->try_lock()) {
                        return false;
                      }
                      lock->unlock();
                      return true;
                    }).get();
  if (free) {
    // Counts calls made while nobody held the lock. A lock held by some other thread passes too,
    // since the probe cannot tell who the holder is.
    ++calls_without_lock;
  }
}

// Sorts a path by the part it plays in a swap, so faults can be planned without knowing the exact
// temporary name: ".update_new_7.tmp" beside the executable is Staging. Paths are compared as
// spelled, so a differently written path to the same folder becomes Other.
Role FaultyFileSystem::role_of(const fs::path& path) const {
  if (path == executable_.parent_path()) {
    return Role::Folder;
  }
  if (path.parent_path() != executable_.parent_path()) {
    return Role::Other;
  }
  const std::string file = name(path);
  if (file == name(executable_)) {
    return Role::Executable;
  }
  if (file == name(backup_)) {
    return Role::Backup;
  }
  // Of any process: two processes' swaps share a folder in some tests.
  if (file.starts_with(".update_new_") && file.ends_with(".tmp")) {
    return Role::Staging;
  }
  if (file.starts_with(".update_old_") && file.ends_with(".tmp")) {
    return Role::BackupCopy;
  }
  if (file.starts_with(".update_probe_") && file.ends_with(".tmp")) {
    return Role::Probe;
  }
  return Role::Other;
}

// True when the file's whole contents equal one of the known versions and its mode is the one the
// executable had at construction. A partly written file or a changed mode therefore fails.
bool FaultyFileSystem::holds_executable(const fs::path& path) const {
  const auto bytes = text::read_file(path);
  const auto mode = real().permissions(path);
  return bytes && std::ranges::find(versions_, *bytes) != versions_.end() && mode && *mode == mode_;
}

// Lowers the two flags and does not raise them again, so one bad moment stays visible at the end
// of a test.
void FaultyFileSystem::check_executable() {
  if (holds_executable(executable_)) {
    return;
  }
  executable_always_whole = false;
  // A missing executable is tolerated for `executable_always_kept` while the backup holds a whole
  // version. Moving "gateway.exe" to "gateway.exe.old" thus clears only `executable_always_whole`;
  // a damaged file under the executable's name clears both, whatever the backup holds.
  if (real().exists(executable_) || !holds_executable(backup_)) {
    executable_always_kept = false;
  }
}

// Adapts operations that return a value to call(), which carries only success or an error. The
// value is put aside in an optional, which stays empty when a fault stops `run`; the error return
// comes before the optional is read.
template <class Run>
auto FaultyFileSystem::call_for_value(Op op, Role role, std::string description, Run run) -> decltype(run()) {
  std::optional<decltype(run())> value;
  auto result = call(op, role, std::move(description), [&]() -> std::expected<void, Error> {
    value.emplace(run());
    // The operation's own error is passed on as well, so call() sees the same outcome as the
    // caller.
    if (!*value) {
      return std::unexpected(value->error());
    }
    return {};
  });
  if (!result) {
    return std::unexpected(result.error());
  }
  return std::move(*value);
}

// The one path for all operations. The hook and the lock checks come first, then the count and the
// log entry, then exactly one of planned fault, refusal or real run, and last the look at the
// executable.
std::expected<void, Error> FaultyFileSystem::call(Op op, Role role, std::string description,
                                                  const std::function<std::expected<void, Error>()>& run,
                                                  bool refused) {
  if (before_call) {
    before_call(description);
  }
  // The download makes and writes its unnamed file before any swap: it touches no name.
  const bool names_nothing = op == Op::CreateUnnamed || op == Op::Append;
  if (!names_nothing) {
    check_lock();
  }
  // The install's lock is free exactly when another holder could take it at once.
  if (op != Op::Lock && !names_nothing && real().lock_directory(executable_.parent_path(), 0ms)) {
    // The probe asks the real file system with no patience, so it neither waits nor appears in
    // `calls`. Op::Lock is left out because that call is the one taking the lock.
    ++calls_outside_install_lock;
  }
  // Counted from 1 for each pair of operation and role, with failed calls included: a fault at
  // {Rename, Executable, 2} hits the second rename whose source is the executable.
  const int nth = ++counts_[{op, role}];
  calls.push_back(description);
  std::expected<void, Error> result;
  // A planned fault goes before a refusal, so a test gets the error code it asked for even on a
  // running image.
  if (const auto fault = faults_.find({op, role, nth}); fault != faults_.end()) {
    calls.back() += " FAILS";
    result = std::unexpected(platform::system_error(fault->second));
  } else if (refused) {
    calls.back() += " REFUSED";
    result = std::unexpected(platform::system_error(running_image_code));
  } else {
    result = run();
  }
  // Done after failed calls too, since the executable must also survive those.
  check_executable();
  return result;
}

// ---- BinarySwapTest ---------------------------------------------------------------------------

void BinarySwapTest::SetUp() {
  // Emptied first because start() calls SetUp() again in a folder that is already in use.
  for (const auto& name : file_names(folder_.path())) {
    fs::remove_all(folder_.path() / name);
  }
  executable_ = folder_.path() / "gateway.exe";
  write_file(executable_, ORIGINAL, EXECUTABLE_MODE);
  // This text is not among the known versions, so the old backup does not count as a kept
  // executable until a swap has replaced it.
  write_file(folder_.path() / "gateway.exe.old", "earlier backup", EXECUTABLE_MODE);
  executable_mode_ = mode_of("gateway.exe");
  // Must follow the writing of the executable, whose mode the new file system reads when it is
  // made.
  fresh_file_system();
}

// Begins again from a clean folder, so one test can go through several rules.
void BinarySwapTest::start(RunningImage rule) {
  rule_ = rule;
  SetUp();
}

void BinarySwapTest::fresh_file_system() {
  // Starts with new counts, log, faults and flags but leaves the folder as it is. ORIGINAL and
  // RELEASE are the contents accepted as whole.
  files_ = std::make_unique<FaultyFileSystem>(executable_,
                                              std::vector<std::string>{std::string(ORIGINAL), std::string(RELEASE)});
}

// Without an argument the fixture's executable is used; a test may pass another path, or an error
// to stand for a failed lookup. The context refers to the present `files_`, so make a new one
// after fresh_file_system().
SwapContext BinarySwapTest::context(std::optional<std::expected<fs::path, Error>> executable) {
  return SwapContext{.files = *files_,
                     .executable = executable.value_or(executable_),
                     .process_id = PID,
                     .lock = lock_,
                     .console = console_.sink(),
                     .net_crypto = &loaded_net_crypto,
                     // Each row's fault fails its one step; waiting out held files is tested apart.
                     .is_held_briefly = [](const Error&) { return false; },
                     .running_image = rule_};
}

void BinarySwapTest::plant_leftovers(const std::vector<std::string>& names) const {
  for (const std::string& name : names) {
    write_file(folder_.path() / name, "left", fs::perms::owner_read | fs::perms::owner_write);
  }
}

// Maps each file name to its contents, so a test can compare the whole folder at once and notice
// leftovers. An entry that cannot be read makes value() throw.
Files BinarySwapTest::folder_contents() const {
  Files contents;
  for (const auto& name : file_names(folder_.path())) {
    if (name == ".kestrova.lock") {
      continue;  // The folder's lock on Windows, there while a test holds it.
    }
    contents[name] = text::read_file(folder_.path() / name).value();
  }
  return contents;
}

bool BinarySwapTest::executable_kept(const FaultyFileSystem& files) const {
  // Where the image can be replaced in place, the executable must be whole after each call; where
  // it must be moved away, a gap is accepted while the backup is whole.
  return rule_ == RunningImage::ReplaceableInPlace ? files.executable_always_whole : files.executable_always_kept;
}

// Gives 0 when the mode cannot be read, as for a missing file.
std::uint32_t BinarySwapTest::mode_of(const std::string& name) const {
  return real().permissions(folder_.path() / name).value_or(0);
}

}  // namespace kestrova::self_update::testing
