// Texts of the installation check and repair, as players and scripts see them.
#pragma once

namespace kex {

inline constexpr char kMsgVerifyNotCurrent[] = "已安装的客户端不是更新通道的当前版本，请先更新客户端";
inline constexpr char kMsgVerifyOutOfMemory[] = "内存不足";
inline constexpr char kStageTextVerifying[] = "正在校验客户端文件…";
inline constexpr char kStageTextRepairing[] = "正在修复客户端…";

}  // namespace kex
