// The signature check against the real minisign tool's keys, signatures and verdicts.
#include "fixtures.hpp"
#include "kelvane/payload/official_launcher.hpp"
#include "kelvane/test/temp.hpp"

#include <gtest/gtest.h>
#include <memory>

namespace fs = std::filesystem;
using namespace kelvane::payload;
using namespace kelvane::payload::test;

namespace {

// Suite-wide fixture with two key pairs, a 200000-byte file to sign and a copy differing from it
// in one bit.
class MinisignCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home_ = std::make_unique<kelvane::test::FakeHome>();
        dir_ = std::make_unique<kelvane::test::TempDir>("kelvane-minisign");
        key_ = std::make_unique<MinisignKey>(MinisignKey::generate(*dir_ / "key"));
        other_ = std::make_unique<MinisignKey>(MinisignKey::generate(*dir_ / "other"));
        file_ = *dir_ / "official.AppImage";
        kelvane::test::write_text(file_, filler(200000, 7));
        changed_ = *dir_ / "changed.AppImage";
        std::string bytes = read_text(file_);
        // Flipping the low bit of one byte keeps the size and changes the content.
        bytes[123456] ^= 1;
        kelvane::test::write_text(changed_, bytes);
    }
    static void TearDownTestSuite()
    {
        // Releases the keys before the folder holding their files, then the fake home.
        key_.reset();
        other_.reset();
        dir_.reset();
        home_.reset();
    }

    static std::unique_ptr<kelvane::test::FakeHome> home_;
    static std::unique_ptr<kelvane::test::TempDir> dir_;
    static std::unique_ptr<MinisignKey> key_;
    static std::unique_ptr<MinisignKey> other_;
    static fs::path file_;
    static fs::path changed_;
};

// Static members defined once here and filled in SetUpTestSuite.
std::unique_ptr<kelvane::test::FakeHome> MinisignCheck::home_;
std::unique_ptr<kelvane::test::TempDir> MinisignCheck::dir_;
std::unique_ptr<MinisignKey> MinisignCheck::key_;
std::unique_ptr<MinisignKey> MinisignCheck::other_;
fs::path MinisignCheck::file_;
fs::path MinisignCheck::changed_;

// Splits on line feeds; text after the last line feed is dropped and carriage returns stay in the
// lines.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        lines.push_back(text.substr(start, lf - start));
    return lines;
}

// Appends end after every line, the last included, so a text ending in a line feed comes back
// unchanged from split_lines then join_lines.
std::string join_lines(const std::vector<std::string>& lines, std::string_view end = "\n")
{
    std::string out;
    for (const auto& l : lines)
        out += l + std::string(end);
    return out;
}

// Replaces one base64 character with another valid one, so the line still decodes.
std::string flip_base64_char(std::string line, size_t at)
{
    line[at] = line[at] == 'A' ? 'B' : 'A';
    return line;
}

// Turns a result into one string so a mismatch prints the error text.
std::string verdict(const tl::expected<VerifiedAppImage, PayloadError>& r)
{
    return r ? "verified" : r.error().text();
}

} // namespace

TEST_F(MinisignCheck, VerdictMatchesMinisignToolOnEveryRow)
{
    const std::string good = key_->sign(file_);
    const auto lines = split_lines(good);
    // A minisign file has four lines, untrusted comment, signature line, trusted comment and
    // global signature, which the rows alter by index.
    ASSERT_EQ(lines.size(), 4u);
    ASSERT_TRUE(lines[2].starts_with("trusted comment: "));

    // A copy of the signature file with line i replaced, joined with line feeds.
    auto with_line = [&](size_t i, std::string replacement) {
        auto l = lines;
        l[i] = std::move(replacement);
        return join_lines(l);
    };

    // Within the signature line, character 5 falls in the key id and character 40 in the signature
    // bytes; substr(8) drops "trusted " from the comment line.
    struct Row {
        std::string name;
        std::string signature_file; // what minisign -V sees
        std::string manifest; // what the manifest carries
        fs::path file;
        bool valid;
    };
    // Whitespace around the base64, a trailing line break and CRLF line ends pass; a legacy
    // signature, another key, a changed file and every damaged or missing line fail.
    const std::vector<Row> rows = {
        { "valid", good, base64(good), file_, true },
        { "manifest text ends with a line break", good, base64(good) + "\n", file_, true },
        { "manifest text padded with blanks", good, " \t" + base64(good) + " \r\n", file_, true },
        { "carriage returns before line feeds", join_lines(lines, "\r\n"), base64(join_lines(lines, "\r\n")), file_, true },
        { "legacy signature by the right key", key_->sign(file_, true), base64(key_->sign(file_, true)), file_, false },
        { "trusted comment altered after signing", with_line(2, lines[2] + "x"), base64(with_line(2, lines[2] + "x")), file_, false },
        { "signed by another key", other_->sign(file_), base64(other_->sign(file_)), file_, false },
        { "file changed after signing", good, base64(good), changed_, false },
        // The key id is covered by neither signature: only the id comparison catches this.
        { "key id altered", with_line(1, flip_base64_char(lines[1], 5)), base64(with_line(1, flip_base64_char(lines[1], 5))), file_, false },
        { "damaged signature bytes", with_line(1, flip_base64_char(lines[1], 40)),
            base64(with_line(1, flip_base64_char(lines[1], 40))), file_, false },
        { "damaged global signature", with_line(3, flip_base64_char(lines[3], 10)),
            base64(with_line(3, flip_base64_char(lines[3], 10))), file_, false },
        { "signature line not base64", with_line(1, "*" + lines[1].substr(1)), base64(with_line(1, "*" + lines[1].substr(1))), file_, false },
        { "unknown signature algorithm", with_line(1, "S" + lines[1].substr(1)), base64(with_line(1, "S" + lines[1].substr(1))), file_, false },
        { "trusted comment prefix missing", with_line(2, lines[2].substr(8)), base64(with_line(2, lines[2].substr(8))), file_, false },
        { "global signature line missing", join_lines({ lines[0], lines[1], lines[2] }), base64(join_lines({ lines[0], lines[1], lines[2] })), file_, false },
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto ours = verify_official_launcher_signature(row.file, row.manifest, key_->public_key);
        // Every failure, whatever its cause, reads as the single signature mismatch text and has
        // kind SignatureMismatch.
        EXPECT_EQ(verdict(ours), row.valid ? "verified" : std::string(PayloadError::kSignatureMismatchText));
        if (!ours) {
            EXPECT_EQ(ours.error().kind(), PayloadError::Kind::SignatureMismatch);
        }
        // The tool's verdict on the raw file must match the row, so each expected verdict is
        // backed by minisign itself.
        EXPECT_EQ(minisign_accepts(*key_, row.file, row.signature_file), row.valid);
    }
}

TEST_F(MinisignCheck, ManifestTextThatIsNotAStrictBase64SignatureFileIsMismatch)
{
    const std::string good = key_->sign(file_);
    const std::string encoded = base64(good);
    std::string unpadded = good;
    // Adds a line feed when the length is a multiple of three, so the base64 ends in padding; the
    // loop runs at most once.
    while (unpadded.size() % 3 == 0)
        unpadded += "\n"; // extra line ends after the fourth line are ignored
    unpadded = base64(unpadded);
    // Cutting from the first = to the end leaves base64 that lacks only its padding.
    unpadded.erase(unpadded.find('='));
    // Some rows decode to a good signature and still fail, so only unbroken, padded base64 of
    // UTF-8 text, blanks around it aside, is accepted.
    const std::vector<std::pair<std::string, std::string>> rows = {
        { "empty", "" },
        { "not base64", "!!" + encoded.substr(2) },
        { "line break inside the base64", encoded.substr(0, 40) + "\n" + encoded.substr(40) },
        { "padding removed", unpadded },
        { "valid signature followed by bytes that are not UTF-8", base64(good + "\xff\xfe") },
        { "only blanks", " \n\t " },
    };
    for (const auto& [name, manifest] : rows) {
        SCOPED_TRACE(name);
        const auto r = verify_official_launcher_signature(file_, manifest, key_->public_key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PayloadError::signature_mismatch());
    }
}

TEST_F(MinisignCheck, BuiltInPlaceholderKeyFailsClosed)
{
    // Without a key argument the built-in key is used; it does not decode, so the call is refused
    // with the key message.
    const auto r = verify_official_launcher_signature(file_, base64(key_->sign(file_)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PayloadError::message("our copy of their public key is not valid"));
}

TEST_F(MinisignCheck, UndecodablePublicKeyIsReportedAfterTheSignatureText)
{
    const std::string manifest = base64(key_->sign(file_));
    std::string wrong_algorithm = key_->public_key;
    wrong_algorithm[2] = wrong_algorithm[2] == 'A' ? 'B' : 'A'; // second byte of "Ed"
    const std::vector<std::pair<std::string, std::string>> keys = {
        { "empty", "" },
        { "not base64", "*" + key_->public_key.substr(1) },
        { "too short", key_->public_key.substr(0, 52) },
        { "not an Ed key", wrong_algorithm },
    };
    for (const auto& [name, key] : keys) {
        SCOPED_TRACE(name);
        const auto r = verify_official_launcher_signature(file_, manifest, key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PayloadError::message("our copy of their public key is not valid"));
        // The manifest's text is judged first.
        const auto both_bad = verify_official_launcher_signature(file_, "not base64!", key);
        ASSERT_FALSE(both_bad);
        EXPECT_EQ(both_bad.error(), PayloadError::signature_mismatch());
    }
}

TEST_F(MinisignCheck, UnreadableAppImageIsIoErrorText)
{
    const std::string manifest = base64(key_->sign(file_));
    // Opening errors carry the OS message and errno number, here for a missing file and for a
    // folder.
    const std::vector<std::pair<fs::path, std::string>> rows = {
        { *dir_ / "missing.AppImage", "No such file or directory (os error 2)" },
        { dir_->path(), "Is a directory (os error 21)" },
    };
    for (const auto& [path, text] : rows) {
        SCOPED_TRACE(path.string());
        const auto r = verify_official_launcher_signature(path, manifest, key_->public_key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PayloadError::message(text));
    }
}
