// Texts of the installs and the journal recovery, as players see them.
#pragma once

namespace kex {

inline constexpr char kMsgInstallPathUnsafe[] = "安装路径不安全";
inline constexpr char kMsgCannotCreateGameDir[] = "无法创建游戏目录";
inline constexpr char kMsgDirectoryBusy[] = "另一个更新程序正在使用此目录";
inline constexpr char kMsgGameRunning[] = "游戏正在运行，请先关闭游戏";
inline constexpr char kMsgRecoveryRefused[] = "上次更新恢复失败；已保留备份，拒绝覆盖";
inline constexpr char kMsgCannotCreateStaging[] = "无法创建安装暂存目录";
inline constexpr char kMsgStagingWriteFailed[] = "暂存文件写入失败";
inline constexpr char kMsgFirstInstallConfigFailed[] = "创建首次安装网络配置失败";
inline constexpr char kMsgBackupPathUnsafe[] = "备份路径不安全";
inline constexpr char kMsgBackupFailed[] = "备份原文件失败";
inline constexpr char kMsgOutOfMemory[] = "内存不足";
inline constexpr char kMsgJournalWriteFailed[] = "无法持久化恢复日志";
inline constexpr char kMsgGameStartedDuringInstall[] = "游戏已启动，取消安装并恢复旧版";
inline constexpr char kMsgResultPathUnsafe[] = "读回路径不安全";
inline constexpr char kMsgResultWriteFailed[] = "写入安装读回记录失败";
inline constexpr char kMsgCommitFailed[] = "无法结束更新事务";
// Something inside the game directory is in the way of a file the install writes: a
// folder where the release has a file, or a file where it needs a folder.
inline constexpr char kMsgTargetBlockedFormat[] = "安装目标被同名文件夹或文件占用，请移走后重试: %s";
// A link inside the game directory: writes through it could land anywhere.
inline constexpr char kMsgLinkInGameDirFormat[] = "游戏目录中含有链接，拒绝安装: %s";
inline constexpr char kMsgRollbackIncomplete[] =
    "安装失败且自动恢复未完成；请保留 .native-update 备份并重试，勿启动游戏";

// Full package install.
inline constexpr char kMsgCannotOpenPackageFormat[] = "无法打开安装包 %s (%s)";
// The update pipeline looks for this prefix to decide what to do with the package file.
inline constexpr char kMsgCannotOpenPackagePrefix[] = "无法打开安装包";
inline constexpr char kMsgPackageEntryCount[] = "安装包文件数不合法";
inline constexpr char kMsgBadPackageEntry[] = "安装包包含不安全路径、错误包类型、链接或重复文件";
inline constexpr char kMsgNoClientExe[] = "平台程序包缺少 Client.exe";
inline constexpr char kMsgConfigPathUnsafe[] = "配置路径不安全";
inline constexpr char kMsgNoDiskSpace[] = "磁盘空间不足，未修改现有客户端";
inline constexpr char kMsgSwitchFailed[] = "替换文件失败，正在恢复旧版";

// Incremental install.
inline constexpr char kMsgBadChangedShared[] = "增量共享资源路径不安全、缺失或重复";
inline constexpr char kMsgBadDeletion[] = "待清理旧资源路径不安全";
inline constexpr char kMsgDeletionConflict[] = "待清理旧资源路径与变更冲突";
inline constexpr char kMsgSwitchPathUnsafe[] = "替换路径不安全";
inline constexpr char kMsgDeleteFailed[] = "清理旧资源失败，正在恢复旧版";
inline constexpr char kMsgSharedSwitchFailed[] = "切换共享资源失败，正在恢复旧版";
inline constexpr char kMsgPlatformSwitchFailed[] = "替换程序文件失败，正在恢复旧版";
inline constexpr char kMsgStateFilePathUnsafe[] = "状态文件路径不安全";
inline constexpr char kMsgVerifyInstalledFailed[] = "校验已安装共享资源失败，正在恢复旧版";
inline constexpr char kMsgStateCacheWriteFailed[] = "写入共享资源状态缓存失败";
// The journal of an interrupted install was rolled back first: what the update decided to
// fetch was decided against files that are no longer there, so it must look again.
inline constexpr char kMsgInterruptedInstallRestored[] = "上次更新未完成，已恢复旧版；请重新更新";

}  // namespace kex
