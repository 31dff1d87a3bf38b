// Texts of the signature check, as players and scripts see them.
#pragma once

namespace kex {

inline constexpr char kMsgChannelUnsigned[] = "简化更新通道缺少发布者签名，已拒绝更新";
inline constexpr char kMsgSignatureKeyUnknown[] = "简化更新通道的签名密钥不受信任，已拒绝更新";
inline constexpr char kMsgSignatureInvalid[] = "简化更新通道签名无效（签名后被改动），已拒绝更新";
inline constexpr char kMsgSignatureDigestMismatch[] = "简化更新通道内容与签名不符，已拒绝更新";
inline constexpr char kMsgSignatureMalformed[] = "简化更新通道签名格式不合法，已拒绝更新";
inline constexpr char kMsgSignatureUnsupported[] = "简化更新通道签名算法不受支持，已拒绝更新";
// %s: when it expired, "YYYY-MM-DDTHH:MM:SSZ".
inline constexpr char kMsgSignatureExpired[] = "简化更新通道签名已于 %s 过期，已拒绝更新";
// %lld: the sequence offered, then the one accepted before.
inline constexpr char kMsgSignatureRollback[] = "简化更新通道被回退到旧版本（序号 %lld 低于已接受的 %lld），已拒绝更新";
// %lld: the sequence both carry.
inline constexpr char kMsgSignatureReplaced[] = "简化更新通道内容被替换（序号 %lld 相同而内容不同），已拒绝更新";
inline constexpr char kMsgTrustStateFailed[] = "无法保存更新通道签名状态，已拒绝更新";
inline constexpr char kMsgTrustStateNotPrivate[] = "更新通道签名状态目录不属于当前用户或可被他人写入，已拒绝更新";

}  // namespace kex
