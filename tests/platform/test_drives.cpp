#include <set>
#include <string>

#include <gtest/gtest.h>

#include "qor/platform/drives.h"
#include "tests/support/temp_dir.h"

using qor::platform::MountTableProbe;

TEST(Drives, RemovableRootOfAPath)
{
    const struct {
        const char* path;
        const char* root;  // "" for none
    } cases[] = {
        {"/media/ann/USB/lib/materials", "/media/ann"},
        {"/media/ann/USB", "/media/ann"},
        {"/media/ann", ""},
        {"/run/media/ann/Disk 2/x", "/run/media/ann"},
        {"/run/media/ann", ""},
        {"/mnt/nas/lib", "/mnt"},
        {"/mnt/Library", "/mnt"},
        {"/mnt", ""},
        {"/home/ann/media/x/y", ""},
        {"media/ann/USB", ""},
        {"/home/../media/ann/USB/x", "/media/ann"},
        {"/media/ann/USB/../../bob/Key/x", "/media/bob"},
    };
    for (const auto& c : cases) {
        const auto root = MountTableProbe::removable_root(c.path);
        EXPECT_EQ(root ? root->string() : std::string(), c.root) << c.path;
    }
}

// A path that exists is present; a missing one below a removable-media root is absent only
// when nothing is mounted between that root and the path.
TEST(Drives, AbsentOnlyWhenNothingIsMountedOnTheWay)
{
    qor::test::TempDir dir;
    const auto table = dir / "mounts";
    qor::test::write_file(table,
                          "/dev/sda1 / ext4 rw 0 0\n"
                          "tmpfs /run tmpfs rw 0 0\n"
                          "/dev/sdb1 /media/ann/USB vfat rw 0 0\n"
                          "/dev/sdc1 /run/media/ann/Disk\\0402 ext4 rw 0 0\n"
                          "/dev/sdd1 /mnt/disks/usb1 ext4 rw 0 0\n"
                          "/dev/sde1 /media/ann/Outer ext4 rw 0 0\n"
                          "/dev/sdf1 /media/ann/Outer/Inner ext4 rw 0 0\n"
                          "/dev/sdg1 /media/usb0 vfat rw 0 0\n");
    const std::set<std::string> existing = {"/mnt/data/Library", "/media/ann/Stick/Library"};
    const MountTableProbe probe(table, [&](const std::filesystem::path& p) { return existing.count(p.string()) > 0; });

    const struct {
        const char* path;
        bool absent;
    } cases[] = {
        {"/media/ann/USB/lib", false},                  // a stick that is mounted
        {"/run/media/ann/Disk 2/lib", false},           // an escaped blank in the table
        {"/mnt/disks/usb1/Library", false},             // a drive mounted deeper than /mnt/<name>
        {"/media/ann/Outer/Inner/Library", false},      // nested mounts
        {"/media/ann/Outer/Library", false},
        {"/media/usb0/Library", false},                 // a drive mounted at the user level
        {"/media/ann/Other/lib", true},                 // a stick that is not plugged in
        {"/media/ann/USBX", true},                      // a longer name is another mount point
        {"/mnt/nas/lib", true},
        {"/mnt/data/Library", false},                   // a plain folder under /mnt that exists
        {"/media/ann/Stick/Library", false},            // exists, whatever the table says
        {"/home/ann/lib", false},
        {"relative/lib", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe.is_absent(c.path), c.absent) << c.path;

    // A disk mounted at /mnt itself: everything below it is on that disk.
    const auto with_mnt = dir / "mounts-mnt";
    qor::test::write_file(with_mnt, "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /mnt ext4 rw 0 0\n");
    const MountTableProbe mnt_probe(with_mnt, [](const std::filesystem::path&) { return false; });
    EXPECT_FALSE(mnt_probe.is_absent("/mnt/Library"));
    EXPECT_FALSE(mnt_probe.is_absent("/mnt/a/b/Library"));
    EXPECT_TRUE(mnt_probe.is_absent("/media/ann/USB/Library"));

    // Without a readable mount table nothing is called absent.
    EXPECT_FALSE(MountTableProbe(dir / "missing").is_absent("/media/ann/Other/lib"));
}
