// Texts of the update check, as players and scripts see them.
#pragma once

namespace kex {

inline constexpr char kMsgChannelUnreachable[] = "无法连接简化更新服务器";
inline constexpr char kMsgChannelMalformed[] = "简化更新通道格式不合法";
inline constexpr char kMsgOutOfMemory[] = "内存不足";
inline constexpr char kMsgLauncherTooOld[] = "当前启动器版本过旧，正在自动升级启动器";
inline constexpr char kChannelProduct[] = "kex-tessary-simple-update";
inline constexpr char kChannelPointerPath[] = "simple/latest.json";
inline constexpr char kTitleFormat[] = "Orvane %s 正式服";
inline constexpr char kNoteFileLevel[] = "启动器采用文件级差量更新，仅下载变更的共享资源与平台程序；支持断点续传。";
inline constexpr char kNotePackages[] = "启动器将按冷/温/热档位增量下载变更资源与平台程序；支持断点续传。";
inline constexpr char kNoteStaging[] = "更新会先暂存，再原子切换；失败时保留原客户端。";
inline constexpr char kNoteCloseGame[] = "请关闭游戏后安装更新。";

}  // namespace kex
