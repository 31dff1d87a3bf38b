// Texts of the update check, as players and scripts see them.
#pragma once

namespace kex {

// Reported when no base URL yielded a document, including answers over the size ceiling or past
// the head deadline.
inline constexpr char kMsgChannelUnreachable[] = "无法连接简化更新服务器";
// Reported for any pointer that fails validation, including a 200 answer whose body is not a valid
// pointer.
inline constexpr char kMsgChannelMalformed[] = "简化更新通道格式不合法";
inline constexpr char kMsgOutOfMemory[] = "内存不足";
// Set as launcherNotice when the launcher must update itself before it can read the client part.
inline constexpr char kMsgLauncherTooOld[] = "当前启动器版本过旧，正在自动升级启动器";
// Must equal the pointer's product member exactly; a change of case alone is rejected.
inline constexpr char kChannelProduct[] = "kex-tessary-simple-update";
inline constexpr char kChannelPointerPath[] = "simple/latest.json";
// %s takes the release label, so version 1.0.0 with revision r7 gives a title containing
// "1.0.0-r7".
inline constexpr char kTitleFormat[] = "Orvane %s 正式服";
inline constexpr char kNoteFileLevel[] = "启动器采用文件级差量更新，仅下载变更的共享资源与平台程序；支持断点续传。";
// Expected as the first note of a schema-2 pointer.
inline constexpr char kNotePackages[] = "启动器将按冷/温/热档位增量下载变更资源与平台程序；支持断点续传。";
inline constexpr char kNoteStaging[] = "更新会先暂存，再原子切换；失败时保留原客户端。";
inline constexpr char kNoteCloseGame[] = "请关闭游戏后安装更新。";

}  // namespace kex

namespace kex {

inline constexpr char kMsgNoLauncherUpdate[] = "当前没有待安装的启动器更新";
inline constexpr char kMsgLauncherPathUnknown[] = "无法确定启动器路径";
inline constexpr char kMsgSelfUpdateCacheFailed[] = "无法创建启动器更新缓存目录";
inline constexpr char kMsgSelfUpdateCacheNotPrivate[] = "启动器更新缓存目录不属于当前用户或可被他人写入，已拒绝使用";
inline constexpr char kMsgSelfUpdateCancelled[] = "已取消启动器更新";
inline constexpr char kMsgLauncherPackageUnreadable[] = "无法打开启动器更新包";
inline constexpr char kMsgLauncherPackageInvalid[] = "启动器更新包内容不合法";
inline constexpr char kMsgLauncherImageInvalid[] = "新版启动器文件校验失败";
inline constexpr char kMsgLauncherRenameFailed[] = "无法重命名当前启动器，请检查权限或安全软件拦截";
inline constexpr char kMsgLauncherSwapFailed[] = "替换启动器失败，已自动恢复原版本";
inline constexpr char kMsgRelaunchTooLong[] = "重启参数过长，已恢复原启动器";
// %s: why the start failed (process_start_failure_text).
inline constexpr char kMsgRelaunchFailed[] = "无法拉起新版启动器（%s），已恢复原版本";
inline constexpr char kMsgLauncherDirUnknown[] = "无法确定启动器所在目录";
inline constexpr char kMsgLauncherPathEncoding[] = "启动器路径编码无效";
inline constexpr char kMsgLauncherDirReadOnly[] = "启动器所在目录无写入权限，请将其移至桌面或游戏目录后再试";
inline constexpr char kStageTextVerifyLauncher[] = "正在校验并替换启动器…";
inline constexpr char kStageTextSwapLauncher[] = "正在原子切换并重启启动器…";
inline constexpr char kStageTextLauncherDone[] = "启动器更新完成，正在重启…";

}  // namespace kex
