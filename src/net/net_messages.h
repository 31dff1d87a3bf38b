// Texts of the downloads, byte for byte as players and scripts see them. The "%d" in the
// two attempt failures is the status of the last attempt (an HTTP status or a negative
// download result code).
#pragma once

namespace kex {

// Attempts of one download unit.
inline constexpr char kMsgDownloadCachePathTooLong[] = "下载缓存路径过长";
inline constexpr char kMsgNoBaseUrl[] = "缺少有效更新源";
inline constexpr char kMsgDownloadUrlTooLong[] = "下载地址过长";
inline constexpr char kMsgDownloadCommitFailed[] = "无法写入下载文件";
inline constexpr char kMsgDownloadCancelled[] = "下载已取消，可重试继续";
inline constexpr char kMsgVerifiedDownloadFailed[] = "资源文件下载校验失败（状态 %d）";
inline constexpr char kMsgChunkDownloadFailed[] = "分块下载失败（状态 %d）";
inline constexpr char kMsgRangeUnsupported[] = "下载源不支持分段下载（状态 %d）";

// Joining a split file.
inline constexpr char kMsgSplitPathTooLong[] = "分片组装路径过长";
inline constexpr char kMsgSplitDirFailed[] = "无法创建分片组装目录";
inline constexpr char kMsgSplitCreateFailed[] = "无法创建分片组装文件";
inline constexpr char kMsgSplitJoinFailed[] = "分片组装失败，请重试";
inline constexpr char kMsgSplitDigestMismatch[] = "分片组装校验失败";
inline constexpr char kMsgSplitCommitFailed[] = "分片提交失败";

// The parallel download.
inline constexpr char kMsgStagingDirFailed[] = "无法创建资源暂存目录";
inline constexpr char kMsgNetOutOfMemory[] = "内存不足";
inline constexpr char kMsgPartPathTooLong[] = "分片缓存路径过长";
inline constexpr char kMsgWorkerStartFailed[] = "无法启动下载线程";
inline constexpr char kMsgWorkerWaitFailed[] = "等待下载线程失败";
inline constexpr char kDownloadProgressFormat[] = "%s (%d/%d)…";

// The package cache.
inline constexpr char kMsgPackagePathTooLong[] = "安装包路径过长";
inline constexpr char kMsgPackageCreateFailed[] = "无法创建安装包";
inline constexpr char kMsgChunkSizeWrong[] = "下载分块长度不正确";
inline constexpr char kMsgChunkReadFailed[] = "无法读取下载分块";
inline constexpr char kMsgPackageJoinFailed[] = "组装安装包失败";
inline constexpr char kMsgPackageWriteFailed[] = "写入安装包失败";
inline constexpr char kMsgPackageSizeWrong[] = "安装包长度不正确";
inline constexpr char kStageTextShared[] = "正在下载共享资源包";
inline constexpr char kStageTextLauncher[] = "正在下载启动器更新";
inline constexpr char kStageTextPlatform[] = "正在下载当前平台程序包";

}  // namespace kex
