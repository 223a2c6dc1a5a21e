#pragma once
// What the extraction probe prints below a failure after which the install keeps its download.
inline constexpr const char* kKeepsTheDownload = "keeps the download";
