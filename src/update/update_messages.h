// Texts of the client update, as players and scripts see them.
#pragma once

namespace kex {

inline constexpr char kMsgCheckFirst[] = "请先检查更新并确认安装";
inline constexpr char kMsgGameRunning[] = "游戏正在运行，请先关闭游戏";
inline constexpr char kMsgUnsafeGameRoot[] = "游戏目录不安全";
inline constexpr char kMsgCannotCreateGameRoot[] = "无法创建游戏目录";
inline constexpr char kMsgLauncherLockHeld[] = "另一个启动器正在使用此游戏目录";
inline constexpr char kMsgCannotCreateCache[] = "无法创建下载缓存";
// update_plan returns this when free space cannot be read or is below the platform package and its
// install bytes, staged and replaced bytes, and 64 MiB headroom.
inline constexpr char kMsgDiskFull[] = "磁盘空间不足，未创建缓存或下载文件";
inline constexpr char kMsgSharedIdTooLong[] = "共享资源包标识过长";
inline constexpr char kMsgUpdateCancelled[] = "下载已取消，可重试继续";
inline constexpr char kMsgCannotOpenPackage[] = "无法打开安装包";
inline constexpr char kMsgIndexCancelled[] = "更新已取消";
inline constexpr char kMsgSharedLocalPathUnsafe[] = "共享资源本地路径不安全";
// Progress of the local index; printf formats with the position and the file count.
inline constexpr char kProgressIndexing[] = "正在索引本地资源 (%d/%d)…";
inline constexpr char kProgressVerifying[] = "正在校验本地资源 (%d/%d)…";
// The file-level path.
inline constexpr char kMsgIncrementalStageDirFailed[] = "无法创建增量资源暂存目录";
// Returned for a zero-size entry whose digest is not the empty digest, or whose stage path cannot
// be formed or written.
inline constexpr char kMsgEmptyFileFailed[] = "创建空资源文件失败";
// Returned when a file sent whole gets no stage path from install_join_under.
inline constexpr char kMsgStagePathTooLong[] = "资源暂存路径过长";
inline constexpr char kMsgAssemblyPathTooLong[] = "大文件组装路径过长";
inline constexpr char kMsgAssemblyCreateFailed[] = "无法创建组装资源文件";
inline constexpr char kMsgAssemblyFailed[] = "大文件组装校验失败";
inline constexpr char kMsgUpdateOutOfMemory[] = "内存不足";
// Reported with kStagePreparing before an interrupted install is recovered.
inline constexpr char kStageTextComparing[] = "正在获取共享资源清单并比对本地文件…";
inline constexpr char kStageTextReuse[] = "正在从本地文件复用未变更的数据…";
// One text for the index, range and whole-file downloads alike.
inline constexpr char kStageTextDownloadChanged[] = "正在并发下载变更资源与程序";
inline constexpr char kStageTextAssemblePlatform[] = "正在组装当前平台程序包…";
inline constexpr char kStageTextSwitchIncremental[] = "正在原子切换增量共享资源与平台程序…";
inline constexpr char kStageTextStaging[] = "正在暂存共享资源和当前平台程序并准备切换…";
inline constexpr char kStageTextDone[] = "安装完成，可以启动游戏";

}  // namespace kex
