// Texts the launcher core shows or prints, byte for byte as players and scripts see them.
#pragma once

namespace kex {

inline constexpr char kMsgClientLocatedInSubdir[] = "已自动定位到子目录中的客户端: %s";
inline constexpr char kMsgUnknownOption[] = "Unknown or incomplete option: %s\n";
inline constexpr char kMsgChannelIncompatible[] = "更新说明不兼容";
inline constexpr char kMsgOptionValueTooLong[] = "Value of %s is longer than %d bytes\n";
inline constexpr char kMsgSourceHeadlessOnly[] = "--source is headless-test-only\n";
inline constexpr char kMsgBadOptionValue[] = "Invalid value of %s: %s\n";
inline constexpr char kUsageLine[] =
    "KexLauncher --headless --root <directory> [--check-only] [--no-self-update] [--self-update-only] "
    "[--no-relaunch] [--print-launcher-version] [--print-launcher-flavor] [--source <url>] "
    "[--stop-after-bytes <n>] [--verify] [--repair] "
    "[--limit-rate <rate>] [--progress=human|machine]";

}  // namespace kex
