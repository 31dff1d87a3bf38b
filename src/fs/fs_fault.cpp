/*
 * Keeps the fault seam's state in atomics: the setters change it under one mutex and then
 * recompute g_active, the single flag the inline checks in the header read before calling any slow
 * path here. The slow paths count operations, report the chosen free space, fail directory syncs
 * or run the race hook.
 */
#include "fs/fs_fault.h"

#include <cstdlib>
#include <mutex>

namespace kex {
namespace fs_fault_internal {

std::atomic<bool> g_active{false};

namespace {

std::atomic<bool> g_armed{false};
std::atomic<int> g_mode{0};
std::atomic<uint64_t> g_target{0};
std::atomic<uint64_t> g_count{0};
std::atomic<bool> g_fired{false};
std::atomic<bool> g_free_space_set{false};
std::atomic<uint64_t> g_free_space{0};
std::atomic<bool> g_sync_fails{false};
std::atomic<void (*)(void*)> g_race_hook{nullptr};
std::atomic<void*> g_race_context{nullptr};
std::mutex g_config_mutex;

// Called under g_config_mutex after every change, so g_active is true exactly while any of the
// four seams is set.
void update_active() {
  g_active.store(g_armed.load() || g_free_space_set.load() || g_sync_fails.load() || g_race_hook.load() != nullptr,
                 std::memory_order_relaxed);
}

}  // namespace

bool operation_slow() {
  if (!g_armed.load(std::memory_order_acquire)) return false;
  // fetch_add gives each concurrent caller its own n, starting at 1 after arming. With target 3,
  // kFailOnce fails only n == 3, while kFailFrom fails 3, 4 and onward.
  const uint64_t n = g_count.fetch_add(1) + 1;
  const uint64_t target = g_target.load();
  const auto mode = static_cast<FsFaultMode>(g_mode.load());
  const bool hit = mode == FsFaultMode::kFailFrom ? n >= target : n == target;
  if (!hit) return false;
  g_fired.store(true);
  // _Exit skips atexit handlers and stream flushing, as an abrupt end would.
  if (mode == FsFaultMode::kExit) std::_Exit(kFsFaultExitStatus);
  return true;
}

bool free_space_slow(uint64_t* free_out) {
  if (!g_free_space_set.load()) return false;
  *free_out = g_free_space.load();
  return true;
}

bool directory_sync_slow() { return g_sync_fails.load(); }

void repair_race_slow() {
  if (auto hook = g_race_hook.load()) hook(g_race_context.load());
}

}  // namespace fs_fault_internal

using namespace fs_fault_internal;

void fs_fault_arm(FsFaultMode mode, uint64_t n) {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  g_mode.store(static_cast<int>(mode));
  g_target.store(n);
  g_count.store(0);
  g_fired.store(false);
  // The release store follows mode, target and count and pairs with the acquire load in
  // operation_slow, so a caller that sees the seam armed also sees the new target and the zeroed
  // count.
  g_armed.store(true, std::memory_order_release);
  update_active();
}

void fs_fault_disarm() {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  g_armed.store(false);
  update_active();
}

uint64_t fs_fault_operations() { return g_count.load(); }

bool fs_fault_fired() { return g_fired.load(); }

void fs_fault_set_directory_sync_failure(bool fail) {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  g_sync_fails.store(fail);
  update_active();
}

void fs_fault_set_repair_race_hook(void (*hook)(void* context), void* context) {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  // The context is stored before the hook, so a caller that loads the new hook also loads its
  // context.
  g_race_context.store(context);
  g_race_hook.store(hook);
  update_active();
}

void fs_fault_set_free_space(uint64_t free_bytes) {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  // The figure is stored before the flag, so a reader that sees the flag set gets the new value.
  g_free_space.store(free_bytes);
  g_free_space_set.store(true);
  update_active();
}

void fs_fault_clear_free_space() {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  g_free_space_set.store(false);
  update_active();
}

}  // namespace kex
