// Texts of the launcher window, byte for byte as players see them.
#pragma once

namespace kex::ui {

// Initial control texts.
inline constexpr char kTextVersionInitial[] = "正在读取本地与线上版本...";
// %s takes the game directory path.
inline constexpr char kTextGameDirFormat[] = "游戏目录: %s";
inline constexpr char kTextChange[] = "更改";
inline constexpr char kTextNoticeHeading[] = "Orvane · 官方公告";
// Ends in \r\n, the same line end that append_log lines carry.
inline constexpr char kTextNoticeInitial[] = "正在获取最新版本与开服公告...\r\n";
inline constexpr char kTextLogHeading[] = "实时更新与状态日志";
// Also the text RecordingView::reset gives the status label, so the controller tests compare
// against it.
inline constexpr char kTextStatusInitial[] = "状态: 准备就绪";
inline constexpr char kTextExit[] = "退出";
inline constexpr char kTextCheck[] = "检查更新";
inline constexpr char kTextInstall[] = "下载并安装";
inline constexpr char kTextPlay[] = "进入游戏";

// Painted texts.
inline constexpr char kTextProductName[] = "Orvane";
inline constexpr char kTextTagline[] = "Duskforge";
// The three edition lines differ only in their channel tag, as do the three titles below. Each
// repeats the launcher version, so a version change touches all six.
inline constexpr char kEditionZu[] = "Kex Launcher v2.4.2 · ZU 专版";
inline constexpr char kEditionKy[] = "Kex Launcher v2.4.2 · KY 专版";
inline constexpr char kEditionAll[] = "Kex Launcher v2.4.2 · 全渠道版";
inline constexpr char kTitleZu[] = "Orvane 客户端启动器 v2.4.2 [ZU]";
inline constexpr char kTitleKy[] = "Orvane 客户端启动器 v2.4.2 [KY]";
inline constexpr char kTitleAll[] = "Orvane 客户端启动器 v2.4.2";

// The version line.
inline constexpr char kVersionNoClient[] = "未安装客户端";
inline constexpr char kVersionUnknown[] = "未知";
// %s takes the local version number, written after the v.
inline constexpr char kVersionLocalReady[] = "本地 v%s·已就绪";
// The first %s takes the local status text and the second the newest version number;
// kVersionLocalOnly keeps only the first.
inline constexpr char kVersionWithChannel[] = "本地状态: %s  |  最新: 正式服 v%s";
inline constexpr char kVersionLocalOnly[] = "本地状态: %s";

// The check.
inline constexpr char kStatusChecking[] = "状态: 正在检查正式服版本信息...";
inline constexpr char kLogConnecting[] = "正在连接官方更新服务器检查最新游戏版本...";
inline constexpr char kStatusCheckFailed[] = "状态: 检查更新失败，请重试";
inline constexpr char kLogCheckFailed[] = "检查更新失败";
inline constexpr char kStatusLauncherTooOld[] = "当前启动器版本过旧，请移至可写目录完成更新";
inline constexpr char kNoticeBullet[] = "  • ";
// Two %s: the offered version number, then the package size text.
inline constexpr char kStatusUpdateOffered[] = "状态: 发现正式版更新 v%s（完整客户端, %s），请点击更新";
inline constexpr char kLogUpdateOffered[] = "检查完成: 发现正式服新版本，请点击「下载并安装」。";
inline constexpr char kStatusReady[] = "状态: 正式客户端已就绪，随时开战！";
inline constexpr char kLogReady[] = "检查完成: 当前客户端已是最新正式版本，已就绪。";

// The launcher's own update.
inline constexpr char kStatusSelfUpdating[] = "状态: 发现启动器新版本 v%s，正在自动更新并重启…";
// %s takes why the self update stopped.
inline constexpr char kStatusSelfUpdateFailed[] = "状态: 启动器自动更新未完成 - %s";
inline constexpr char kSelfUpdateCancelled[] = "已取消";

// The client update.
inline constexpr char kConfirmFormat[] = "%s\n%s\n\n更新包大小: %s（%s）\n安装目录:\n%s\n\n是否立即开始？";
inline constexpr char kConfirmWithClient[] = "发现正式服新版本，将下载完整客户端包并切换安装。";
inline constexpr char kConfirmWithoutClient[] = "所选目录未检测到游戏，将下载并安装完整正式客户端。";
inline constexpr char kConfirmPackageKind[] = "完整客户端";
inline constexpr char kConfirmTitle[] = "Orvane 客户端更新";
inline constexpr char kStatusPreparing[] = "正在准备并发更新…";
inline constexpr char kStatusUpdateDeclined[] = "状态: 已取消更新";
inline constexpr char kLogUpdateDeclined[] = "用户取消了本次更新。";
inline constexpr char kLogUpdateStarted[] = "开始下载完整客户端包";
inline constexpr char kStatusInstalled[] = "状态: 正式版安装成功，客户端已准备就绪！";
inline constexpr char kLogInstalled[] = "更新安装成功！完整客户端已切换安装，配置已对齐生产服！";
// %s takes the failure reason.
inline constexpr char kStatusUpdateFailed[] = "状态: 更新失败 - %s";
// Same text as kRepairFailedUnknown, kept as a separate constant.
inline constexpr char kUpdateFailedUnknown[] = "未知错误";
inline constexpr char kUpdateFailedBox[] = "更新失败";
inline constexpr char kUpdateFailedTitle[] = "更新提示";

// The speed line of a download that has received nothing for a while, with the seconds.
inline constexpr char kSpeedStalled[] = "传输停滞 %d 秒";

// Workers that could not be started.
inline constexpr char kNoCheckThread[] = "无法创建检查线程";
inline constexpr char kNoUpdateThread[] = "无法创建更新线程";
inline constexpr char kNoSelfUpdateThread[] = "无法创建启动器更新线程";

// Folder change.
inline constexpr char kBusyWait[] = "正在更新中，请等待操作完成。";
inline constexpr char kBusyWaitTitle[] = "提示";
inline constexpr char kPickFolderTitle[] = "选择Orvane客户端安装目录（选择空目录可下载完整客户端）";

// Launch.
inline constexpr char kLaunchFailedTitle[] = "启动失败";

// Closing.
inline constexpr char kConfirmQuit[] = "正在进行更新，确定要退出并取消更新吗？";
inline constexpr char kConfirmQuitTitle[] = "退出提示";
inline constexpr char kStatusCancelling[] = "正在安全取消，断点缓存会保留…";
inline constexpr char kInstallProtected[] = "正在暂存或事务安装，请等待安全完成后退出。";
inline constexpr char kInstallProtectedTitle[] = "保护客户端";

// Dialog buttons of the Linux view, named as the system's own boxes name them.
inline constexpr char kButtonOk[] = "确定";
inline constexpr char kButtonYes[] = "是";
inline constexpr char kButtonNo[] = "否";
inline constexpr char kButtonCancel[] = "取消";
inline constexpr char kButtonChoose[] = "选择";

// Started without a graphical display.
inline constexpr char kNoDisplay[] = "无法打开启动器窗口：没有可用的图形显示，请使用 --headless\n";

}  // namespace kex::ui
