/*
 * Unpacks small ZIP files built in memory and checks which files land in the destination, which
 * archives are refused and with what text. The fixture writes the archive beside the library tree,
 * calls extract_zip() and turns an exception into its message, so a test compares one string and
 * then lists the files. Because files() walks the whole temporary folder and not just the
 * destination, a member written elsewhere under it shows up as well. Where a test unpacks several
 * archives it removes the destination in between, and extract_file() creates it again.
 */
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "qor/core/downloads/archive_extract.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace fs = std::filesystem;
using qor::test::ZipMember;

namespace {

class ExtractZip : public ::testing::Test {
protected:
    fs::path dest() const { return m_tmp / "lib/materials/X_2K/textures"; }

    // Writes the archive, unpacks it, returns the error text ("" on success).
    std::string extract(const std::vector<ZipMember>& members)
    {
        qor::test::write_file(m_tmp / "pack.zip", qor::test::build_zip(members));
        return extract_file(m_tmp / "pack.zip");
    }

    std::string extract_file(const fs::path& zip)
    {
        fs::create_directories(dest());
        try {
            qor::core::extract_zip(zip, dest());
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    // Every file below the temporary folder, relative to it, except the archive.
    std::set<std::string> files() const
    {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(m_tmp.path()))
            if (!e.is_directory() && e.path().filename() != "pack.zip")
                out.insert(fs::relative(e.path(), m_tmp.path()).generic_string());
        return out;
    }

    std::set<std::string> unpacked(std::initializer_list<const char*> names) const
    {
        std::set<std::string> out;
        for (const char* n : names)
            out.insert("lib/materials/X_2K/textures/" + std::string(n));
        return out;
    }

    qor::test::TempDir m_tmp;
};

std::vector<ZipMember> empty_members(std::size_t count)
{
    std::vector<ZipMember> members;
    for (std::size_t i = 0; i < count; ++i)
        members.push_back({"m" + std::to_string(i) + ".png", ""});
    return members;
}

}  // namespace

TEST_F(ExtractZip, RefusesFilesThatAreNoArchive)
{
    qor::test::write_file(m_tmp / "page.zip", std::string(1234, 'x'));
    EXPECT_EQ(extract_file(m_tmp / "page.zip"),
              "Downloaded file is not a valid ZIP (size=1234 bytes). The download URL may have returned an error page "
              "instead of the file.");
    // A file that does not exist is reported the same way as a bad one, with size 0.
    EXPECT_NE(extract_file(m_tmp / "missing.zip").find("(size=0 bytes)"), std::string::npos);
}

TEST_F(ExtractZip, EntryLimitCountsFilesOnly)
{
    // 2000 files pass and the folder entry does not count as the 2001st; one file more is refused
    // before anything is written.
    auto members = empty_members(2000);
    members.push_back({"folder/", ""});
    EXPECT_EQ(extract(members), "");
    EXPECT_EQ(files().size(), 2000u);

    fs::remove_all(dest());
    EXPECT_EQ(extract(empty_members(2001)), "ZIP has 2001 entries \xe2\x80\x94 refusing");
    EXPECT_TRUE(fs::is_empty(dest()));
}

TEST_F(ExtractZip, SizeAndRatioLimitsUseDeclaredSizesBeforeWriting)
{
    // Sizes are declared only: an archive that passes the limits then fails on its data.
    auto declaring = [](std::vector<std::uint64_t> sizes, std::uint64_t packed_each) {
        std::vector<ZipMember> members;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            ZipMember m{"big" + std::to_string(i) + ".png", "x"};
            m.declared_size = sizes[i];
            m.declared_compressed = packed_each;
            members.push_back(m);
        }
        return members;
    };
    const std::uint64_t quarter = 3221225472ULL;  // four of them make exactly 12 GiB
    // Four quarters make 12884901888 bytes, exactly the limit, and one byte more is refused. The
    // third case is far below that size but unpacks 3000000000 bytes from 10000000, a ratio of
    // 300; the fourth has a ratio of 250 and passes. Refusal texts count in units of 10^9 bytes,
    // so 12 GiB reads as 12.9 GB.
    const struct {
        std::vector<std::uint64_t> sizes;
        std::uint64_t packed_each;
        std::string refusal;  // "" when the limits pass
    } cases[] = {
        {{quarter, quarter, quarter, quarter}, 100000000, ""},
        {{quarter, quarter, quarter, quarter + 1}, 100000000, "ZIP would unpack to 12.9 GB \xe2\x80\x94 refusing"},
        {{3000000000ULL}, 10000000, "ZIP would unpack to 3.0 GB \xe2\x80\x94 refusing"},
        {{2500000000ULL}, 10000000, ""},
    };
    for (const auto& c : cases) {
        const std::string error = extract(declaring(c.sizes, c.packed_each));
        // An archive within the limits still fails later, since its one byte of data does not
        // match the declared size; only the size refusal must be absent.
        if (c.refusal.empty()) {
            EXPECT_EQ(error.find("would unpack"), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, c.refusal);
            EXPECT_TRUE(fs::is_empty(dest())) << c.refusal;
        }
        fs::remove_all(dest());
    }
    EXPECT_EQ(extract(empty_members(3)), "");  // total 0 against packed 0 counts as ratio 0
}

TEST_F(ExtractZip, GivesEveryPackTheSameShape)
{
    // A single top folder shared by all names is dropped: Pack_2K/sub/normal.png becomes
    // sub/normal.png. Two top folders, or a file beside a folder, leave the names as they are.
    // When all names start with a slash only the slash goes, so abs stays, and backslashes
    // separate folders like slashes.
    const struct {
        std::vector<std::string> names;
        std::set<std::string> expected;
    } cases[] = {
        {{"Pack_2K/albedo.png", "Pack_2K/sub/normal.png"}, {"albedo.png", "sub/normal.png"}},
        {{"A/x.png", "B/y.png"}, {"A/x.png", "B/y.png"}},
        {{"readme.txt", "A/x.png"}, {"readme.txt", "A/x.png"}},
        {{"/abs/a.png", "/abs/b.png"}, {"abs/a.png", "abs/b.png"}},
        {{"Pack\\win\\a.png", "Pack\\b.png"}, {"win/a.png", "b.png"}},
    };
    for (const auto& c : cases) {
        std::vector<ZipMember> members;
        for (const auto& n : c.names)
            members.push_back({n, "data"});
        ASSERT_EQ(extract(members), "");
        std::set<std::string> expected;
        for (const auto& e : c.expected)
            expected.insert("lib/materials/X_2K/textures/" + e);
        EXPECT_EQ(files(), expected) << c.names.front();
        fs::remove_all(dest());
    }
}

TEST_F(ExtractZip, MembersNeverLeaveTheDestination)
{
    qor::test::LogCapture log;
    // Five of the six names are skipped with one warning each, and the archive as a whole still
    // succeeds. Pack/Pack/albedo.png loses its outer Pack, so the inner folder must take the place
    // of a folder with the same name.
    const std::vector<ZipMember> members = {
        {"../evil.png", "e"},          {"..\\evil2.png", "e"}, {"/etc/evil3.png", "e"}, {"C:/evil4.png", "e"},
        {"Pack/Pack/albedo.png", "a"}, {"Pack/../../evil5.png", "e"},
    };
    EXPECT_EQ(extract(members), "");
    // The lone folder left after the skipped members is moved up, even when it holds a
    // folder of its own name.
    EXPECT_EQ(files(), unpacked({"Pack/albedo.png"}));
    EXPECT_TRUE(log.contains("Zip Slip blocked: '../evil.png' escapes destination"));
    EXPECT_EQ(log.messages(QtWarningMsg).size(), 5u);
}

TEST_F(ExtractZip, LaterDuplicateWinsAndLinksAreWrittenAsFiles)
{
    ZipMember link{"link.png", "/etc/passwd"};
    // The upper 16 bits of the external attributes hold the Unix mode, and octal 120000 in it
    // marks a symbolic link. The member's data would be the link's target, but it is stored as
    // file content.
    link.external_attributes = 0120777u << 16;
    ASSERT_EQ(extract({{"a.png", "first"}, {"a.png", "second"}, link}), "");
    EXPECT_EQ(qor::test::read_file(dest() / "a.png"), "second");
    EXPECT_FALSE(fs::is_symlink(dest() / "link.png"));
}

TEST_F(ExtractZip, RefusesMembersThatLie)
{
    const std::string data(5000, 'q');
    // Makes a member that is sound in itself, so each variant below is wrong in one respect only,
    // such as 5000 bytes declared as 100.
    auto member = [&] {
        ZipMember m{"a.png", data};
        m.deflate = true;
        return m;
    };
    ZipMember bad_crc = member();
    bad_crc.crc = 1234;
    ZipMember larger = member();
    larger.declared_size = 100;
    ZipMember other_local = member();
    other_local.local_name = "b.png";
    ZipMember encrypted = member();
    encrypted.flags = 1;
    ZipMember unknown = member();
    unknown.method = 99;
    for (const auto& m : {bad_crc, larger, other_local, encrypted, unknown}) {
        EXPECT_NE(extract({m}), "") << "crc/size/local name/encryption/method";
        fs::remove_all(dest());
    }
}

TEST_F(ExtractZip, OverlappingMembersCannotMultiplyTheArchive)
{
    // One member whose data every further central entry points at: the declared sizes
    // look harmless, the bytes written would be a thousand times the archive.
    std::mt19937 random(7);
    // One random byte in every 64 gives 32768 of them in 2 MiB, so the data deflates well but not
    // to almost nothing. Written out 1500 times it would come to 3145728000 bytes.
    std::string data(2 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); i += 64)
        data[i] = static_cast<char>(random());
    std::vector<ZipMember> members;
    ZipMember first{"m0.png", data};
    first.deflate = true;
    members.push_back(first);
    for (std::size_t i = 1; i < 1500; ++i) {
        ZipMember m{"m" + std::to_string(i) + ".png", ""};
        m.deflate = true;
        m.share_data_of = 0;
        members.push_back(m);
    }
    const std::string error = extract(members);
    EXPECT_NE(error, "");
    std::uintmax_t written = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest()))
        if (e.is_regular_file())
            written += e.file_size();
    // Extraction may write some members before it stops; the bound is 250 times the archive's size
    // on disk, the same ratio that passes for declared sizes.
    EXPECT_LE(written, 250 * fs::file_size(m_tmp / "pack.zip"));
}
