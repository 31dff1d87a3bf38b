// Texts of the game launch, as players see them.
#pragma once

namespace kex {

inline constexpr char kMsgClientMissing[] = "未找到 Client.exe，请先安装或更新客户端";
inline constexpr char kMsgUnfinishedUpdate[] = "存在未完成更新，请先恢复后再启动";
// %s: why the start failed (process_start_failure_text).
inline constexpr char kMsgLaunchFailedFormat[] = "启动游戏失败（%s）";
// Why a program could not be started: the Windows error code, or on POSIX the program and
// the system's reason.
inline constexpr char kMsgStartFailedWindows[] = "Windows 错误 %lu";
inline constexpr char kMsgStartFailedPosix[] = "无法运行 %s：%s";

}  // namespace kex
