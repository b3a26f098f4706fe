// File errors: the codes and messages with which a file or folder request
// fails, and how any error becomes one of them (classify).
//
// A file error is a RemoteError {code, message}; it travels to the cloud and
// the desktop program as it is. A system error becomes the code its errno
// maps to, with the system's English text as message; an escape from a
// confined folder becomes `link_outside`, kept apart from a real EXDEV
// (`cross_device`).
#pragma once

#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::node {

// The file error codes.
inline constexpr std::string_view kCodeNotShared = "not_shared";
inline constexpr std::string_view kCodeFolderMissing = "folder_missing";
inline constexpr std::string_view kCodeDenied = "denied";
inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kCodeExists = "exists";
inline constexpr std::string_view kCodeIsDir = "is_dir";
inline constexpr std::string_view kCodeNotDir = "not_dir";
inline constexpr std::string_view kCodeInvalidName = "invalid_name";
inline constexpr std::string_view kCodeLocked = "locked";
inline constexpr std::string_view kCodeDiskFull = "disk_full";
inline constexpr std::string_view kCodeCrossDevice = "cross_device";
inline constexpr std::string_view kCodeLinkOutside = "link_outside";
inline constexpr std::string_view kCodeBadPattern = "bad_pattern";
inline constexpr std::string_view kCodeOsError = "os_error";

// The fixed messages.
inline constexpr std::string_view kMsgNotAbsolute = "not an absolute path";
inline constexpr std::string_view kMsgNotShared = "the path is not in a shared folder";
inline constexpr std::string_view kMsgRootNotDeletable =
    "a shared folder itself cannot be deleted; remove it from the shared folders instead";
inline constexpr std::string_view kMsgCommandGone = "the command is gone";
inline constexpr std::string_view kMsgTargetExists = "the target already exists";
inline constexpr std::string_view kMsgIsFolder = "is a folder";
inline constexpr std::string_view kMsgNotFolder = "not a folder";
inline constexpr std::string_view kMsgWorkdirIsFile = "the working directory is a file";
inline constexpr std::string_view kMsgRepoRootIsFile = "the repository root is a file";
inline constexpr std::string_view kMsgChooseLocalFolder =
    "choose a folder on this computer; map a network share to a drive letter first";
inline constexpr std::string_view kMsgReadLength = "read length must be 1 to ChunkBytes";
inline constexpr std::string_view kMsgChunkTooLarge = "a write chunk is larger than ChunkBytes";
inline constexpr std::string_view kMsgWriteAbandoned = "the write was abandoned; start it again";
inline constexpr std::string_view kMsgBadGlob = "invalid glob pattern";
inline constexpr std::string_view kMsgEscapes = "path escapes from parent";
inline constexpr std::string_view kMsgOffline = "not connected to Tessary";

// A file error with the given code and message.
Error FileError(std::string_view code, std::string_view message);

// Any error as a file error: the error itself when it already holds a
// RemoteError; else the code CodeOf gives, with detail as message; else
// `os_error` with the error's whole text.
Error Classify(const Error& err);
// No error stays no error.
Status Classify(const Status& s);

// The file error code of a file error or a system error, empty for others.
std::string CodeOf(const Error& err);

// Whether the error is a confined folder's refusal of a path that leaves it.
bool Escapes(const Error& err);

// The inner text: for a failed system call the system's text alone
// (without operation and path); otherwise the error's whole text.
std::string Detail(const Error& err);

}  // namespace tessary::node
