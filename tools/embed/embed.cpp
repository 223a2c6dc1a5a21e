// Build-time generator for the launcher's embedded files.
//
//   kelvane-embed assets <dist> <out-dir> <name> [<script-to-hash>...]
//     Brotli-compresses every file of <dist> (quality 11, 22-bit window) and writes
//     <out-dir>/<name>.cpp and <name>.hpp: one byte array per file, a table keyed by request path
//     ("/index.html", "/assets/...") with type and sizes, and the CSP hash source of each given
//     script (the scripts the shell injects itself).
//   kelvane-embed text <file> <out-dir> <name>
//     Writes <out-dir>/<name>.cpp defining kelvane::embedded::<name> as the file's text.
//
// The output only changes when an input does, so rebuilds stay incremental.
#include "kelvane/shell/script_hash.hpp"

#include <algorithm>
#include <brotli/encode.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message)
{
    std::cerr << "kelvane-embed: " << message << "\n";
    std::exit(1);
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes only when the content differs, so dependants are not rebuilt for nothing.
void write_if_changed(const fs::path& path, const std::string& content)
{
    std::error_code ec;
    if (fs::exists(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        if (s.str() == content)
            return;
    }
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        die("cannot write " + path.string());
}

std::string mime_for(const fs::path& path)
{
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<const char*, const char*> table[] = {
        { ".html", "text/html" }, { ".htm", "text/html" }, { ".js", "text/javascript" },
        { ".mjs", "text/javascript" }, { ".css", "text/css" }, { ".json", "application/json" },
        { ".map", "application/json" }, { ".png", "image/png" }, { ".gif", "image/gif" },
        { ".jpg", "image/jpeg" }, { ".jpeg", "image/jpeg" }, { ".webp", "image/webp" },
        { ".svg", "image/svg+xml" }, { ".ico", "image/x-icon" }, { ".woff", "font/woff" },
        { ".woff2", "font/woff2" }, { ".ttf", "font/ttf" }, { ".mp4", "video/mp4" },
        { ".webm", "video/webm" }, { ".mp3", "audio/mpeg" }, { ".wasm", "application/wasm" },
        { ".txt", "text/plain" },
    };
    for (const auto& [e, m] : table)
        if (ext == e)
            return m;
    return "application/octet-stream";
}

std::string compress(const std::string& plain)
{
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    if (size == 0)
        size = plain.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
            reinterpret_cast<const uint8_t*>(plain.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
        die("brotli compression failed");
    out.resize(size);
    return out;
}

std::string c_string(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

bool valid_name(const std::string& name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; })
        && !std::isdigit(static_cast<unsigned char>(name[0]));
}

void append_bytes(std::ostringstream& out, const std::string& bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out << int(static_cast<unsigned char>(bytes[i])) << (i % 32 == 31 ? ",\n" : ",");
}

int embed_assets(const fs::path& dist, const fs::path& out_dir, const std::string& name, const std::vector<fs::path>& scripts)
{
    if (!fs::is_directory(dist))
        die("no page build at " + dist.string());
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dist))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (files.empty())
        die("the page build at " + dist.string() + " is empty");

    std::ostringstream arrays, table, hashes, pages;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string plain = read_file(files[i]);
        const std::string packed = compress(plain);
        const std::string key = "/" + fs::relative(files[i], dist).generic_string();
        arrays << "// " << key << "\nalignas(16) const std::uint8_t kData" << i << "[] = {\n";
        append_bytes(arrays, packed);
        arrays << "};\n";
        table << "    { " << c_string(key) << ", " << c_string(mime_for(files[i])) << ", kData" << i << ", "
              << packed.size() << "u, " << plain.size() << "u },\n";
        std::string ext = files[i].extension().string();
        if (ext == ".html" || ext == ".htm")
            pages << "        { " << c_string(key) << ", {} },\n";
    }
    for (const auto& script : scripts)
        hashes << c_string(kelvane::shell::script_hash_source(read_file(script))) << ", ";

    std::ostringstream cpp;
    cpp << "// Generated by kelvane-embed from the page's build. Do not edit.\n"
        << "#include \"" << name << ".hpp\"\n#include <cstdint>\n\nnamespace {\n"
        << arrays.str() << "\nconst kelvane::shell::EmbeddedAsset kFiles[] = {\n" << table.str() << "};\n}\n\n"
        << "namespace kelvane::embedded {\nshell::PageAssets " << name << "()\n{\n"
        << "    return shell::PageAssets { kFiles, { " << hashes.str() << "}, {\n" << pages.str() << "    } };\n}\n}\n";
    write_if_changed(out_dir / (name + ".cpp"), cpp.str());
    write_if_changed(out_dir / (name + ".hpp"),
        "// Generated by kelvane-embed. Do not edit.\n#pragma once\n#include \"kelvane/shell/assets.hpp\"\n\n"
        "namespace kelvane::embedded {\nshell::PageAssets "
            + name + "();\n}\n");
    return 0;
}

int embed_text(const fs::path& file, const fs::path& out_dir, const std::string& name)
{
    const std::string text = read_file(file);
    std::ostringstream cpp;
    cpp << "// Generated by kelvane-embed from " << file.filename().string() << ". Do not edit.\n"
        << "#include <string_view>\n\nnamespace kelvane::embedded {\nnamespace {\nconst char kText[] = {\n";
    append_bytes(cpp, text);
    cpp << "0 };\n}\nextern const std::string_view " << name << ";\nconst std::string_view " << name
        << "(kText, sizeof kText - 1);\n}\n";
    write_if_changed(out_dir / (name + ".cpp"), cpp.str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && std::string(argv[1]) == "assets" && valid_name(argv[4])) {
        std::vector<fs::path> scripts(argv + 5, argv + argc);
        return embed_assets(argv[2], argv[3], argv[4], scripts);
    }
    if (argc == 5 && std::string(argv[1]) == "text" && valid_name(argv[4]))
        return embed_text(argv[2], argv[3], argv[4]);
    std::cerr << "usage: kelvane-embed assets <dist> <out-dir> <name> [<script-to-hash>...]\n"
                 "       kelvane-embed text <file> <out-dir> <name>\n";
    return 2;
}
