#include <string>

#include <gtest/gtest.h>

#include "qor/platform/drives.h"
#include "tests/support/temp_dir.h"

using qor::platform::MountTableProbe;

TEST(Drives, RemovableMountPointOfAPath)
{
    const struct {
        const char* path;
        const char* point;  // "" for none
    } cases[] = {
        {"/media/ann/USB/lib/materials", "/media/ann/USB"},
        {"/media/ann/USB", "/media/ann/USB"},
        {"/media/ann", ""},
        {"/run/media/ann/Disk 2/x", "/run/media/ann/Disk 2"},
        {"/run/media/ann", ""},
        {"/mnt/nas/lib", "/mnt/nas"},
        {"/mnt", ""},
        {"/home/ann/media/x/y", ""},
        {"media/ann/USB", ""},
        {"/home/../media/ann/USB/x", "/media/ann/USB"},
        {"/media/ann/USB/../../bob/Key/x", "/media/bob/Key"},
    };
    for (const auto& c : cases) {
        const auto point = MountTableProbe::removable_mount_point(c.path);
        EXPECT_EQ(point ? point->string() : std::string(), c.point) << c.path;
    }
}

TEST(Drives, AbsentOnlyWhenTheMountPointIsNotMounted)
{
    qor::test::TempDir dir;
    const auto table = dir / "mounts";
    qor::test::write_file(table,
                          "/dev/sda1 / ext4 rw 0 0\n"
                          "/dev/sdb1 /media/ann/USB vfat rw 0 0\n"
                          "/dev/sdc1 /run/media/ann/Disk\\0402 ext4 rw 0 0\n");
    const MountTableProbe probe(table);

    EXPECT_FALSE(probe.is_absent("/media/ann/USB/lib"));
    EXPECT_FALSE(probe.is_absent("/run/media/ann/Disk 2/lib"));
    EXPECT_TRUE(probe.is_absent("/media/ann/Other/lib"));
    EXPECT_TRUE(probe.is_absent("/mnt/nas/lib"));
    EXPECT_TRUE(probe.is_absent("/media/ann/USBX"));  // a longer name is another mount point
    EXPECT_FALSE(probe.is_absent("/home/ann/lib"));
    EXPECT_FALSE(probe.is_absent("relative/lib"));

    // Without a readable mount table nothing is called absent.
    EXPECT_FALSE(MountTableProbe(dir / "missing").is_absent("/media/ann/Other/lib"));
}
