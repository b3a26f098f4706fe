// Which files may open with their default application: documents and media
// only, never programs or archives. The file commands ask it before opening
// a shared file, and the downloads ask it before opening a finished
// download by themselves.
#pragma once

#include <array>
#include <string_view>

namespace tessary::desktop::supervisor {

// Lower-case extensions without the dot, in table order.
inline constexpr std::array<std::string_view, 49> OPENABLE_EXTENSIONS = {
    // documents
    "pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp", "rtf", "pages", "numbers", "key", "epub",
    "csv",
    // images
    "png", "jpg", "jpeg", "gif", "webp", "heic", "heif", "avif", "bmp", "tif", "tiff", "ico", "psd",
    // audio
    "mp3", "wav", "m4a", "aac", "flac", "ogg", "opus", "aif", "aiff", "wma",
    // video
    "mp4", "mov", "m4v", "webm", "mkv", "avi", "wmv", "mpg", "mpeg", "3gp"};

// True when the extension of the path's last component, with its ASCII
// letters lower-cased, is in OPENABLE_EXTENSIONS. Only "/" separates
// components: on Linux "\" is a character of a file name, and the test must
// see the name the system opens (a file named "x.pdf\" is not a PDF to the
// file's handler). A trailing separator or "." component does not count. The
// extension is the text after the last dot; a name without one, or whose
// only dot comes first (".pdf"), has none and answers false, as does a last
// component of "..".
bool is_openable_extension(std::string_view path);

}  // namespace tessary::desktop::supervisor
