/*
 * Checks how XdgAutostart registers the application to start with the session, by writing, judging
 * and removing a desktop entry. Every test points XDG_CONFIG_HOME at a temporary folder, so the
 * user's own autostart folder is left alone. The switch is tested from outside through the file on
 * disk, and the text of an entry is tested both with our own reader and with GLib's. The fixture's
 * environment must be set before an XdgAutostart is built, because the folder is passed to its
 * constructor.
 */
#include "Velmora/platform/linux/storage/xdg_autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Velmora/platform/linux/storage/xdg_dirs.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Each test on a temporary XDG_CONFIG_HOME, as the application finds it.
class XdgAutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The string is the buffer mkdtemp writes the final name into.
        std::string pattern = (fs::temp_directory_path() / "velmora-autostart.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        const char* previous = std::getenv("XDG_CONFIG_HOME");
        // Copied before setenv below, which may invalidate the pointer getenv returned.
        if (previous) previous_ = previous;
        // Kept apart from the text, because a variable set to an empty string has to be restored
        // as empty and not removed.
        hadPrevious_ = previous != nullptr;
        // The config folder is named but not created, so the first test also shows that switching
        // on creates the folders it needs.
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        executable_ = root_ / "usr" / "bin" / "velmora";
        fs::create_directories(executable_.parent_path());
        std::ofstream(executable_) << "";
    }
    void TearDown() override {
        if (hadPrevious_) {
            setenv("XDG_CONFIG_HOME", previous_.c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
        fs::remove_all(root_);
    }

    // Reads the environment at the time of the call and returns a new object, so nothing
    // remembered by an earlier one can hide what is on disk.
    XdgAutostart autostart(bool installed = true) {
        return XdgAutostart(xdgConfigHome(), executable_, installed);
    }
    fs::path entryFile() const { return root_ / "config" / "autostart" / "velmora.desktop"; }
    void writeEntry(const std::string& text) {
        fs::create_directories(entryFile().parent_path());
        std::ofstream(entryFile()) << text;
    }

    fs::path root_;
    fs::path executable_;
    std::string previous_;
    bool hadPrevious_ = false;
};

TEST_F(XdgAutostartTest, OnWritesTheEntryForThisExecutableAndOffRemovesIt) {
    // One object is kept through the whole test: its answer has to follow the file as it appears
    // and goes.
    auto item = autostart();
    EXPECT_EQ(item.file(), entryFile());
    EXPECT_FALSE(item.enabled());
    std::string failure;
    ASSERT_TRUE(item.setEnabled(true, failure)) << failure;
    EXPECT_TRUE(item.enabled());
    std::string text = slurp(entryFile());
    for (const char* line : {"[Desktop Entry]\n", "Type=Application\n", "Name=Velmora\n", "Icon=velmora\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    // The path is quoted even when it holds no special character, and the newline shows that no
    // arguments follow it.
    EXPECT_NE(text.find("Exec=\"" + executable_.string() + "\"\n"), std::string::npos) << text;
    // This is mode 0644: everyone may read the entry, only the owner may write it, and nobody may
    // execute it.
    EXPECT_EQ(
        fs::status(entryFile()).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    ASSERT_TRUE(item.setEnabled(false, failure)) << failure;
    EXPECT_FALSE(fs::exists(entryFile()));
    EXPECT_FALSE(item.enabled());
    // Off with nothing registered is no error either.
    EXPECT_TRUE(item.setEnabled(false, failure)) << failure;
}

// The executable and its path are the same as in the test before; only the installed flag differs,
// so the flag alone causes the refusal.
TEST_F(XdgAutostartTest, ABuildTreeIsRefusedAndSaysSo) {
    auto item = autostart(false);
    std::string failure;
    EXPECT_FALSE(item.setEnabled(true, failure));
    EXPECT_NE(failure.find("build tree"), std::string::npos) << failure;
    // The message names the folder the program runs from, so the user can tell which copy was
    // refused.
    EXPECT_NE(failure.find(executable_.parent_path().string()), std::string::npos) << failure;
    EXPECT_FALSE(fs::exists(entryFile()));
    // The refusal has to come before any folder is made, not just before the file is written.
    EXPECT_FALSE(fs::exists(entryFile().parent_path()));
}

// What may already be in the file: only an entry the session would start
// with this very executable counts as on.
TEST_F(XdgAutostartTest, OnlyAnEntryThatStartsThisExecutableIsOn) {
    fs::create_directories(root_ / "link");
    // The link lets one row name the program by a different path, so a plain comparison of path
    // texts would not be enough.
    fs::create_symlink(executable_, root_ / "link" / "velmora");
    const std::string exec = executable_.string();
    struct Case {
        const char* name;
        std::string text;
        bool on;
    };
    // Type may be missing and arguments may follow the program. A bare name does not count, nor
    // does a path to another copy. The right Exec line is still off when the entry is hidden or
    // disabled, when it stands in another group or in none, or when its quote is never closed.
    const Case cases[] = {
        {"ours", "[Desktop Entry]\nType=Application\nExec=" + exec + "\n", true},
        {"ours with arguments", "[Desktop Entry]\nExec=\"" + exec + "\" --diagnostics %U\n", true},
        {"through a link", "[Desktop Entry]\nExec=" + (root_ / "link" / "velmora").string() + "\n", true},
        {"another copy", "[Desktop Entry]\nExec=/opt/velmora/bin/velmora\n", false},
        {"a name on PATH", "[Desktop Entry]\nExec=velmora\n", false},
        {"hidden", "[Desktop Entry]\nExec=" + exec + "\nHidden=true\n", false},
        {"disabled", "[Desktop Entry]\nExec=" + exec + "\nX-GNOME-Autostart-enabled=false\n", false},
        {"no Exec", "[Desktop Entry]\nType=Application\n", false},
        {"another group", "[Other]\nExec=" + exec + "\n", false},
        {"not a key file", "Exec=" + exec + "\n", false},
        {"unbalanced quote", "[Desktop Entry]\nExec=\"" + exec + "\n", false},
    };
    for (const auto& c : cases) {
        writeEntry(c.text);
        EXPECT_EQ(autostart().enabled(), c.on) << c.name;
    }

    // A stale entry is replaced when switched on.
    writeEntry("[Desktop Entry]\nExec=/opt/velmora/bin/velmora\n");
    std::string failure;
    ASSERT_TRUE(autostart().setEnabled(true, failure)) << failure;
    EXPECT_TRUE(autostart().enabled());
    // The old path has to be gone altogether: the entry is written anew, not extended.
    EXPECT_EQ(slurp(entryFile()).find("/opt/velmora"), std::string::npos);
}

// Whatever the installed path holds, the session reads back exactly that
// program: our own reading, and GLib's, which desktops use.
TEST_F(XdgAutostartTest, AwkwardPathsSurviveTheDesktopEntrySyntax) {
    // The names hold spaces, quotes, a dollar sign, backquotes, backslashes, shell operators and
    // letters outside ASCII. The last one holds a backslash followed by a letter, which must not
    // come back as a space or a line break.
    for (const char* folder : {"bin", "a b/My Apps", "\"quoted\"", "$HOME/`id`", "back\\slash", "it's;a&b|c",
                               "Müsik ♪", "\\s and \\n"}) {
        // GLib takes an entry only when its program exists.
        const fs::path path = root_ / folder / "velmora";
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "";
        // Sets the execute bit, which a file made by ofstream does not have.
        fs::permissions(path, fs::perms::owner_all);
        auto entry = XdgAutostart::entryFor(path);
        ASSERT_TRUE(entry) << path;
        // The first half of the check: our reader has to undo exactly what entryFor wrote.
        EXPECT_EQ(XdgAutostart::programOf(*entry), path) << *entry;

        GKeyFile* file = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_data(file, entry->data(), entry->size(), G_KEY_FILE_NONE, nullptr));
        GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(file);
        // Released before the assertion, so that a failing one does not leave it behind; info does
        // not need our reference.
        g_key_file_free(file);
        ASSERT_NE(info, nullptr) << path << "\n" << *entry;
        gint argc = 0;
        gchar** argv = nullptr;
        // GLib undoes the escapes of the key file, and the shell parser then undoes the quoting of
        // the Exec line. Both layers have to be written correctly for the first argument to equal
        // the path.
        ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), &argc, &argv, nullptr));
        // Copied because the next line frees the argument array.
        std::string program = argv[0];
        g_strfreev(argv);
        // The command line belongs to info, so info is released only after it has been parsed.
        g_object_unref(info);
        EXPECT_EQ(program, path.string()) << *entry;
    }
}

TEST_F(XdgAutostartTest, PathsNoEntryCanHoldAreRefused) {
    // In turn a relative path, a line break, a tab, bytes that are not UTF-8, and a percent sign,
    // which starts a field code in an Exec line.
    for (const char* path : {"relative/velmora", "/opt/new\nline/velmora", "/opt/tab\t/velmora",
                             "/opt/\xff\xfe/velmora", "/opt/100%/velmora"}) {
        EXPECT_FALSE(XdgAutostart::entryFor(path)) << path;
        // The object is marked as installed, so the path is the only reason left to refuse.
        XdgAutostart item(xdgConfigHome(), path, true);
        std::string failure;
        EXPECT_FALSE(item.setEnabled(true, failure)) << path;
        // Refusing is not enough: the caller must be given a text to show.
        EXPECT_FALSE(failure.empty());
        EXPECT_FALSE(fs::exists(entryFile())) << path;
    }
}

}  // namespace
}  // namespace velmora::platform
