// The window's texts of the installation check and repair.
#pragma once

namespace kex::ui {

inline constexpr char kTextRepair[] = "修复客户端";
inline constexpr char kMenuVerifyAndRepair[] = "校验并修复客户端";
// Takes the damaged file count (%d), then the download size text (%s).
inline constexpr char kStatusRepairOffered[] = "状态: 发现 %d 个客户端文件已损坏，修复需下载 %s，请点击修复";
// Quotes kTextRepair's text, so the two must change together.
inline constexpr char kLogRepairOffered[] = "检查完成: 发现客户端文件损坏，请点击「修复客户端」。";
inline constexpr char kStatusVerifying[] = "状态: 正在校验客户端文件…";
inline constexpr char kLogVerifyStarted[] = "开始校验客户端文件";
inline constexpr char kStatusVerifiedIntact[] = "状态: 客户端文件完好，随时开战！";
inline constexpr char kLogVerifiedIntact[] = "校验完成: 客户端文件完好。";
// %s takes the reason the check failed.
inline constexpr char kStatusVerifyFailed[] = "状态: 校验失败 - %s";
// Three placeholders in order: the file count, the download size and the install directory, each
// after its own label.
inline constexpr char kConfirmRepairFormat[] = "发现 %d 个客户端文件损坏或缺失，修复将只下载这些文件。\n\n下载大小: %s\n安装目录:\n%s\n\n是否立即修复？";
inline constexpr char kConfirmRepairTitle[] = "Orvane 客户端修复";
inline constexpr char kStatusRepairDeclined[] = "状态: 已取消修复";
inline constexpr char kLogRepairDeclined[] = "用户取消了本次修复。";
inline constexpr char kStatusRepairing[] = "正在修复客户端…";
inline constexpr char kStatusRepaired[] = "状态: 客户端修复完成，随时开战！";
inline constexpr char kLogRepaired[] = "修复完成！损坏的客户端文件已重新下载并切换。";
// %s takes the reason, as in kStatusVerifyFailed.
inline constexpr char kStatusRepairFailed[] = "状态: 修复失败 - %s";
inline constexpr char kRepairFailedUnknown[] = "未知错误";
inline constexpr char kNoRepairThread[] = "无法启动校验线程";

}  // namespace kex::ui
