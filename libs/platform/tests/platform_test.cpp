// The platform layer's behaviour that every system shares: files and their contents, the folder
// lock, UTF-8 names, the executable's path, and the doorbell that wakes a task from another thread.
#include "kestrova/platform/platform.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "kestrova/platform/platform_wait.hpp"

namespace kestrova::platform {
namespace {

using namespace std::chrono_literals;

std::span<const std::byte> as_bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A folder of its own for each test, removed afterwards.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    for (int tries = 0; tries < 100 && dir_.empty(); ++tries) {
      const auto candidate = std::filesystem::temp_directory_path() / ("platform_test." + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) {
        dir_ = candidate;
      }
    }
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  FileSystem& fs_ = real_file_system();
  std::filesystem::path dir_;
};

// ---- Process ---------------------------------------------------------------------------------

TEST(ProcessTest, ExecutablePathNamesThisProgram) {
  init_process();
  const auto path = executable_path();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->stem(), "platform_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
  EXPECT_TRUE(process_is_running(process_id()));
  EXPECT_FALSE(process_is_running(0));
}

// ---- Files -----------------------------------------------------------------------------------

TEST_F(FileSystemTest, WriteFileWritesLargeContentWhole) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 31 % 251);
  }
  const auto path = dir_ / "big";
  ASSERT_TRUE(fs_.write_file(path, as_bytes("old content, to be replaced whole"), 0644, Durability::Buffered));
  ASSERT_TRUE(fs_.write_file(path, as_bytes(big), 0644, Durability::FlushedToDisk));
  EXPECT_TRUE(read_file(path) == big);
  ASSERT_TRUE(fs_.write_file(path, as_bytes("short"), 0644, Durability::Buffered));
  EXPECT_EQ(read_file(path), "short");  // Truncated, not overwritten in place.
}

TEST_F(FileSystemTest, CopiesAndReadsLargeContentWhole) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 31 % 251);
  }
  const auto source = dir_ / "big";
  const auto copy = dir_ / "copy";
  ASSERT_TRUE(fs_.write_file(source, as_bytes(big), 0644, Durability::Buffered));
  ASSERT_TRUE(fs_.copy_file(source, copy, 0600, Durability::FlushedToDisk));
  EXPECT_TRUE(read_file(copy) == big);
  EXPECT_EQ(fs_.file_size(copy).value_or(0), big.size());

  std::string read;
  std::size_t chunks = 0;
  ASSERT_TRUE(fs_.read_file(copy, [&](std::span<const std::byte> chunk) {
    read.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    ++chunks;
  }));
  EXPECT_TRUE(read == big);
  EXPECT_GT(chunks, 1U);  // Handed over in pieces, not held whole.

  ASSERT_TRUE(fs_.write_file(source, {}, 0644, Durability::Buffered));
  std::filesystem::remove(copy);
  ASSERT_TRUE(fs_.copy_file(source, copy, 0600, Durability::FlushedToDisk));
  EXPECT_EQ(fs_.file_size(copy).value_or(1), 0U);
}

TEST_F(FileSystemTest, CreateAndCopyRefuseAnExistingName) {
  const auto source = dir_ / "source";
  const auto path = dir_ / "made";
  ASSERT_TRUE(fs_.write_file(source, as_bytes("new"), 0644, Durability::Buffered));
  ASSERT_TRUE(fs_.write_file(path, as_bytes("precious"), 0644, Durability::Buffered));
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy_file" : "create_file");
    const auto made = copy ? fs_.copy_file(source, path, 0644, Durability::FlushedToDisk)
                           : fs_.create_file(path, as_bytes("new"), 0644, Durability::FlushedToDisk);
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().system_code, 0);
    EXPECT_EQ(made.error().message, system_error(made.error().system_code).message);
    EXPECT_FALSE(is_not_found(made.error()));
    EXPECT_TRUE(is_already_there(made.error())) << made.error().message;
    EXPECT_EQ(read_file(path), "precious");
  }
  // A link's name is taken the same way.
  const auto linked = fs_.hard_link(source, path);
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(is_already_there(linked.error())) << linked.error().message;
  EXPECT_EQ(read_file(path), "precious");
}

TEST_F(FileSystemTest, RenameReplacesTheTarget) {
  const auto a = dir_ / "a";
  const auto b = dir_ / "b";
  ASSERT_TRUE(fs_.write_file(a, as_bytes("from a"), 0755, Durability::Buffered));
  ASSERT_TRUE(fs_.write_file(b, as_bytes("from b, longer"), 0644, Durability::Buffered));
  ASSERT_TRUE(fs_.rename(a, b));
  EXPECT_FALSE(fs_.exists(a));
  EXPECT_EQ(read_file(b), "from a");
  ASSERT_TRUE(fs_.sync_directory(dir_));
  const auto missing = fs_.rename(a, b);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_not_found(missing.error())) << missing.error().message;
  EXPECT_EQ(read_file(b), "from a");
}

TEST_F(FileSystemTest, Utf8NamesRoundTrip) {
  // Greek, CJK and a character beyond the basic plane (a UTF-16 surrogate pair on Windows).
  const std::filesystem::path folder = dir_ / std::filesystem::path(u8"\u00fcbung \u03bf\u03b4\u03cc\u03c2");
  const std::filesystem::path name = std::filesystem::path(u8"\u65e5\u672c \U0001F600.txt");
  std::filesystem::create_directory(folder);
  ASSERT_TRUE(fs_.write_file(folder / name, as_bytes("content"), 0644, Durability::FlushedToDisk));
  ASSERT_TRUE(fs_.copy_file(folder / name, folder / "copy", 0644, Durability::Buffered));
  std::string read;
  ASSERT_TRUE(fs_.read_file(folder / name, [&](std::span<const std::byte> chunk) {
    read.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  }));
  EXPECT_EQ(read, "content");
  EXPECT_EQ(fs_.file_size(folder / name).value_or(0), 7U);
  const auto names = fs_.list_directory(folder);
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_EQ(std::set<std::filesystem::path>(names->begin(), names->end()),
            (std::set<std::filesystem::path>{name, "copy"}));
  EXPECT_TRUE(fs_.exists(folder / name));
  ASSERT_TRUE(fs_.lock_directory(folder, 0ms).has_value());
  ASSERT_TRUE(fs_.remove(folder / name));
  EXPECT_FALSE(fs_.exists(folder / name));
}

TEST_F(FileSystemTest, ListDirectoryNamesFilesAndFolders) {
  ASSERT_TRUE(fs_.write_file(dir_ / "file", as_bytes("x"), 0644, Durability::Buffered));
  ASSERT_TRUE(fs_.write_file(dir_ / ".hidden", as_bytes("x"), 0644, Durability::Buffered));
  std::filesystem::create_directory(dir_ / "folder");
  const auto names = fs_.list_directory(dir_);
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_EQ(std::set<std::filesystem::path>(names->begin(), names->end()),
            (std::set<std::filesystem::path>{"file", ".hidden", "folder"}));
  EXPECT_EQ(names->size(), 3U);
  EXPECT_EQ(fs_.list_directory(dir_ / "folder").value_or(std::vector<std::filesystem::path>{"x"}),
            std::vector<std::filesystem::path>{});
  const auto missing = fs_.list_directory(dir_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_not_found(missing.error())) << missing.error().message;
  const auto file = fs_.list_directory(dir_ / "file");
  ASSERT_FALSE(file.has_value());
  EXPECT_FALSE(is_not_found(file.error())) << file.error().message;
}

TEST_F(FileSystemTest, DirectoryLockExcludesASecondHolderOnly) {
  auto held = fs_.lock_directory(dir_, 0ms);
  ASSERT_TRUE(held.has_value()) << held.error().message;
#ifdef _WIN32
  // The lock file, which only a writer of the folder could have made.
  EXPECT_EQ(fs_.list_directory(dir_).value_or(std::vector<std::filesystem::path>{}),
            (std::vector<std::filesystem::path>{".kestrova.lock"}));
#else
  EXPECT_TRUE(std::filesystem::is_empty(dir_));  // No lock file.
#endif

  // Another call of this thread is another holder, and waits only as long as it is told, also
  // when it names the folder another way.
  for (const auto& spelling : {dir_, dir_ / "sub" / ".."}) {
    SCOPED_TRACE(spelling.string());
    std::filesystem::create_directory(dir_ / "sub");
    const auto started = std::chrono::steady_clock::now();
    const auto second = fs_.lock_directory(spelling, 50ms);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, system_error(second.error().system_code).message);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 5s);
    std::filesystem::remove(dir_ / "sub");
  }

  // Whoever does not take the lock works in the folder as usual meanwhile.
  const std::size_t entries = fs_.list_directory(dir_).value_or(std::vector<std::filesystem::path>{}).size();
  ASSERT_TRUE(fs_.write_file(dir_ / "a", as_bytes("a"), 0644, Durability::Buffered));
  ASSERT_TRUE(fs_.rename(dir_ / "a", dir_ / "b"));
  EXPECT_EQ(fs_.list_directory(dir_).value_or(std::vector<std::filesystem::path>{}).size(), entries + 1);
  ASSERT_TRUE(fs_.remove(dir_ / "b"));

  // Another folder has a lock of its own.
  std::filesystem::create_directory(dir_ / "other");
  EXPECT_TRUE(fs_.lock_directory(dir_ / "other", 0ms).has_value());

  // Moved, it is still held; let go, it is free at once.
  DirectoryLock moved = std::move(*held);
  EXPECT_FALSE(held->held());
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(fs_.lock_directory(dir_, 0ms).has_value());
  moved = DirectoryLock();
  EXPECT_TRUE(fs_.lock_directory(dir_, 0ms).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".kestrova.lock"));  // Gone with its holder.

  // A waiter gets it when the holder lets go within its patience.
  auto again = fs_.lock_directory(dir_, 0ms);
  ASSERT_TRUE(again.has_value());
  std::thread letting_go([&] {
    std::this_thread::sleep_for(100ms);
    *again = DirectoryLock();
  });
  const auto waited = fs_.lock_directory(dir_, 10s);
  letting_go.join();
  EXPECT_TRUE(waited.has_value()) << waited.error().message;
}

TEST_F(FileSystemTest, DirectoryLockWaitEndsWhenAskedToStop) {
  const auto held = fs_.lock_directory(dir_, 0ms);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  std::stop_source stopping;
  std::thread asking([&] {
    std::this_thread::sleep_for(100ms);
    stopping.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto waited = fs_.lock_directory(dir_, 30s, stopping.get_token());
  const auto took = std::chrono::steady_clock::now() - started;
  asking.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(is_cancelled(waited.error())) << waited.error().message;
  EXPECT_FALSE(is_cancelled(fs_.lock_directory(dir_, 0ms).error()));  // Busy is not cancelled.
  EXPECT_LT(took, 1s);

  // Asked to stop before it begins: a free lock is still taken, a busy one not waited for.
  EXPECT_TRUE(is_cancelled(fs_.lock_directory(dir_, 30s, stopping.get_token()).error()));
  std::filesystem::create_directory(dir_ / "free");
  EXPECT_TRUE(fs_.lock_directory(dir_ / "free", 30s, stopping.get_token()).has_value());
}

// ---- Wake-ups from other threads -------------------------------------------------------------

// A task that counts the doorbell's wake-ups, for as long as its event loop runs.
class DoorbellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Doorbell::create(context_.get_executor());
    ASSERT_TRUE(made.has_value()) << made.error().message;
    bell_ = std::move(*made);
  }
  void start_counting() {
    asio::co_spawn(context_, count_wakes(), asio::detached);
  }
  asio::awaitable<void> count_wakes() {
    for (;;) {
      co_await bell_->wait();
      ++wakes_;
    }
  }
  // Runs the loop until `wakes` were counted (at most `limit`), then for `settle` more.
  void run_until(int wakes, std::chrono::milliseconds settle = 50ms, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (wakes_ < wakes && std::chrono::steady_clock::now() < deadline) {
      (void)context_.run_one_for(10ms);
    }
    (void)context_.run_for(settle);
  }

  asio::io_context context_;
  std::unique_ptr<Doorbell> bell_;  // After the context: goes first, its waiter with it.
  int wakes_ = 0;
};

TEST_F(DoorbellTest, ARingBeforeTheWaitIsNotMissedAndRingsMerge) {
  bell_->ring();
  bell_->ring();
  bell_->ring();
  start_counting();
  run_until(1);
  EXPECT_EQ(wakes_, 1) << "rings before the wake did not merge into one";
  run_until(2, 0ms, 100ms);
  EXPECT_EQ(wakes_, 1) << "woken without a ring";
  bell_->ring();
  run_until(2);
  EXPECT_EQ(wakes_, 2);
}

TEST_F(DoorbellTest, RingsFromOtherThreadsWakeTheTask) {
  start_counting();
  std::atomic<bool> stop{false};
  std::vector<std::jthread> ringers;
  for (int n = 0; n < 4; ++n) {
    ringers.emplace_back([&] {
      while (!stop) {
        bell_->ring();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  run_until(20, 0ms);
  EXPECT_GE(wakes_, 20);
  stop = true;
  ringers.clear();
}

asio::awaitable<void> count_wakes(Doorbell& bell, std::atomic<int>& wakes) {
  for (;;) {
    co_await bell.wait();
    ++wakes;
  }
}

// An event loop whose waiting operations can be destroyed, as the runtime's shutdown does.
class DroppingContext : public asio::io_context {
 public:
  void drop_waiting_tasks() { shutdown(); }
};

TEST(DoorbellDropTest, RingingGoesOnWhileTheLoopDropsTheWaiter) {
  // The ringing thread touches only the doorbell, so the loop may drop the waiting task meanwhile.
  DroppingContext context;
  auto bell = Doorbell::create(context.get_executor());
  ASSERT_TRUE(bell.has_value()) << bell.error().message;
  std::atomic<int> wakes{0};
  asio::co_spawn(context, count_wakes(**bell, wakes), asio::detached);
  std::atomic<bool> stop{false};
  std::jthread ringer([&] {
    while (!stop) {
      (*bell)->ring();
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (wakes == 0 && std::chrono::steady_clock::now() < deadline) {
    (void)context.run_one_for(10ms);
  }
  EXPECT_GE(wakes, 1);
  context.drop_waiting_tasks();
  std::this_thread::sleep_for(20ms);
  stop = true;
  ringer.join();
  bell->reset();  // The doorbell, and its Asio object with it, before the loop.
}

}  // namespace
}  // namespace kestrova::platform
