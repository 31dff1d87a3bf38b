// Texts of the game launch, as players see them.
#pragma once

namespace kex {

inline constexpr char kMsgClientMissing[] = "未找到 Client.exe，请先安装或更新客户端";
inline constexpr char kMsgUnfinishedUpdate[] = "存在未完成更新，请先恢复后再启动";
// The number is the system's error code of the failed start (errno on POSIX).
inline constexpr char kMsgLaunchFailedFormat[] = "启动游戏失败（Windows 错误 %lu）";

}  // namespace kex
