/*
 * Builds small folder trees under a temporary root and checks which resource folders
 * ResourceLayout derives from the place of an executable. A Web folder beside the executable
 * decides first, then one under share/velmora next to bin, and with neither the executable's own
 * folder is the answer. The release version is read from Info.json in the resource folder. Each
 * test gets a fresh root, so the trees cannot affect each other.
 */
#include "Velmora/platform/linux/runtime/resource_layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class ResourceLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string and is
        // copied to root_ only after the call.
        std::string pattern = (fs::temp_directory_path() / "velmora-layout.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path make(const fs::path& relative) {
        fs::create_directories(root_ / relative);
        return root_ / relative;
    }
    fs::path executable(const fs::path& folder) {
        fs::create_directories(root_ / folder);
        fs::path exe = root_ / folder / "velmora";
        // An empty file is enough, since these tests never run it.
        std::ofstream(exe) << "";
        return exe;
    }

    fs::path root_;
};

TEST_F(ResourceLayoutTest, ABuildTreeHasItsResourcesBesideTheExecutable) {
    auto exe = executable("build/Velmora/app");
    make("build/Velmora/app/Web/companion");
    auto layout = ResourceLayout::forExecutable(exe);
    EXPECT_EQ(layout.resources, root_ / "build/Velmora/app");
    // This folder was never created: the path is derived from the layout, not searched for.
    EXPECT_EQ(layout.webExtensions, root_ / "build/Velmora/app/web-extension");
    EXPECT_FALSE(layout.installed);
}

TEST_F(ResourceLayoutTest, AnInstalledCopyKeepsThemOutsideBin) {
    auto exe = executable("usr/bin");
    make("usr/share/velmora/Web");
    auto layout = ResourceLayout::forExecutable(exe);
    EXPECT_EQ(layout.resources, root_ / "usr/share/velmora");
    // The extensions of an installed copy lie under lib, apart from the pages under share.
    EXPECT_EQ(layout.webExtensions, root_ / "usr/lib/velmora");
    EXPECT_TRUE(layout.installed);
}

TEST_F(ResourceLayoutTest, AFolderBesideTheExecutableWinsEvenInBin) {
    // An unpacked copy whose executable happens to lie in a folder named bin.
    auto exe = executable("opt/velmora/bin");
    make("opt/velmora/bin/Web");
    make("opt/velmora/share/velmora/Web");
    EXPECT_EQ(ResourceLayout::forExecutable(exe).resources, root_ / "opt/velmora/bin");
    EXPECT_FALSE(ResourceLayout::forExecutable(exe).installed);
}

TEST_F(ResourceLayoutTest, TheReleaseVersionComesFromInfoJsonOrIsDevelopment) {
    auto folder = make("usr/share/velmora");
    ResourceLayout layout{folder, folder, true};
    // No Info.json has been written at this point, so this covers the missing file.
    EXPECT_EQ(layout.releaseVersion(), "development");
    struct Case {
        const char* info;
        const char* version;
    };
    for (auto [info, version] :
         {Case{R"({"VelmoraReleaseVersion": "1.4.2"})", "1.4.2"},
          Case{R"({"VelmoraReleaseVersion": 1.4})", "development"},
          Case{R"({"Other": "1.4.2"})", "development"},
          Case{R"(["VelmoraReleaseVersion", "1.4.2"])", "development"},
          Case{R"({"VelmoraReleaseVersion": "1.4.2")", "development"}, Case{"", "development"}}) {
        // The temporary stream truncates the file and closes it at the end of the statement, so
        // the text is on disk before the next line reads it. The same layout answers differently
        // from row to row, so it may not keep an earlier version.
        std::ofstream(folder / "Info.json") << info;
        EXPECT_EQ(layout.releaseVersion(), version) << info;
    }
}

TEST_F(ResourceLayoutTest, WithoutAnyPageTheFolderBesideTheExecutableIsNamed) {
    auto exe = executable("usr/bin");
    auto layout = ResourceLayout::forExecutable(exe);
    EXPECT_EQ(layout.resources, root_ / "usr/bin");
}

TEST_F(ResourceLayoutTest, TheRunningExecutableIsKnown) {
    auto self = ResourceLayout::currentExecutable();
    ASSERT_FALSE(self.empty());
    EXPECT_TRUE(fs::exists(self));
    // Ties the test to the file name of the test program; renaming that program means changing
    // this line.
    EXPECT_EQ(self.filename(), "platform_unit_tests");
}

}  // namespace
}  // namespace velmora::platform
