// Fault injection for the file primitives, for crash and failure tests.
//
// A test arms the seam so that the N-th mutating file operation from then on fails (as if
// the OS had refused it) or ends the whole process before doing anything (as a crash or a
// power cut would), then loops N over every operation an install performs and checks
// that the game directory always ends up consistent. The mutating operations are those
// of fs.h that create, write, rename or delete: fs_open for writing, fs_make_dirs (and so
// fs_make_parent_dirs), fs_make_dir, fs_move_directory, fs_remove_tree, fs_remove_file, fs_replace_file, fs_rename_file,
// fs_copy_file, fs_write_file, fs_write_probe and fs_open_lock. Composite operations count their inner steps too, so a
// crash can land between the pending write of a copy and its rename.
//
// The seam can also report a chosen free-space figure, so that the space check of an
// install can be tested at its exact boundary.
//
// When nothing is armed each primitive pays one relaxed atomic load. Arming and disarming
// are for tests; they may be called from any thread, and the counting is exact when the
// operations come from several threads at once.
#pragma once

#include <atomic>
#include <cstdint>

namespace kex {

enum class FsFaultMode {
  kFailOnce,   // only the N-th operation fails; later ones succeed again
  kFailFrom,   // the N-th operation and every later one fail
  kExit,       // the process ends at the N-th operation, before it does anything
};

// Exit status of a process ended by kExit.
inline constexpr int kFsFaultExitStatus = 86;

// Counts mutating operations from now on and applies mode at the n-th one (n >= 1).
void fs_fault_arm(FsFaultMode mode, uint64_t n);
// Stops counting and failing. The free-space override stays until cleared.
void fs_fault_disarm();
// Mutating operations seen since the last arm.
uint64_t fs_fault_operations();
// True once the armed fault has been applied at least once since the last arm.
bool fs_fault_fired();

// While set, every directory sync after a rename fails (a file system that cannot sync
// directories, or an I/O error at that moment); the rename itself still happens.
void fs_fault_set_directory_sync_failure(bool fail);

// While set, hook runs in the tree removal between its look at a read-only directory and
// the permission repair that follows, so a test can swap the directory for a link at the
// worst moment. Pass nullptr to clear.
void fs_fault_set_repair_race_hook(void (*hook)(void* context), void* context);

// While set, fs_free_space reports free_bytes for every path.
void fs_fault_set_free_space(uint64_t free_bytes);
void fs_fault_clear_free_space();

namespace fs_fault_internal {
extern std::atomic<bool> g_active;
bool operation_slow();
bool free_space_slow(uint64_t* free_out);
bool directory_sync_slow();
void repair_race_slow();
}  // namespace fs_fault_internal

// Called at the top of every mutating primitive: true means "fail this operation now".
inline bool fs_fault_operation() {
  if (!fs_fault_internal::g_active.load(std::memory_order_relaxed)) return false;
  return fs_fault_internal::operation_slow();
}

// Called at the top of fs_free_space: true means *free_out holds the figure to report.
inline bool fs_fault_free_space(uint64_t* free_out) {
  if (!fs_fault_internal::g_active.load(std::memory_order_relaxed)) return false;
  return fs_fault_internal::free_space_slow(free_out);
}

// Called before a directory sync: true means "report this sync as failed".
inline bool fs_fault_directory_sync() {
  if (!fs_fault_internal::g_active.load(std::memory_order_relaxed)) return false;
  return fs_fault_internal::directory_sync_slow();
}

// Called between the tree removal's stat of a read-only directory and its repair.
inline void fs_fault_repair_race() {
  if (fs_fault_internal::g_active.load(std::memory_order_relaxed)) fs_fault_internal::repair_race_slow();
}

}  // namespace kex
