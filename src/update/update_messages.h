// Texts of the client update, as players and scripts see them.
#pragma once

namespace kex {

inline constexpr char kMsgCheckFirst[] = "请先检查更新并确认安装";
inline constexpr char kMsgGameRunning[] = "游戏正在运行，请先关闭游戏";
inline constexpr char kMsgUnsafeGameRoot[] = "游戏目录不安全";
inline constexpr char kMsgCannotCreateGameRoot[] = "无法创建游戏目录";
inline constexpr char kMsgLauncherLockHeld[] = "另一个启动器正在使用此游戏目录";
inline constexpr char kMsgCannotCreateCache[] = "无法创建下载缓存";
inline constexpr char kMsgDiskFull[] = "磁盘空间不足，未创建缓存或下载文件";
inline constexpr char kMsgSharedIdTooLong[] = "共享资源包标识过长";
inline constexpr char kMsgUpdateCancelled[] = "下载已取消，可重试继续";
inline constexpr char kMsgCannotOpenPackage[] = "无法打开安装包";
inline constexpr char kMsgFileLevelNotBuilt[] = "此版本启动器尚不支持文件级差量更新通道";
inline constexpr char kMsgIndexCancelled[] = "更新已取消";
inline constexpr char kMsgSharedLocalPathUnsafe[] = "共享资源本地路径不安全";
// Progress of the local index; printf formats with the position and the file count.
inline constexpr char kProgressIndexing[] = "正在索引本地资源 (%d/%d)…";
inline constexpr char kProgressVerifying[] = "正在校验本地资源 (%d/%d)…";
inline constexpr char kStageTextStaging[] = "正在暂存共享资源和当前平台程序并准备切换…";
inline constexpr char kStageTextDone[] = "安装完成，可以启动游戏";

}  // namespace kex
