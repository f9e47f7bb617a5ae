// The unit file, desktop entry and icons as the tools that own them read them.
#include <png.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "install/icons.h"
#include "install/service.h"
#include "install/test_support.h"
#include "process.h"
#include "test_env.h"
#include "wait.h"

namespace kelvo::install {
namespace {

using testing::read_text_file;
using testing::run_process;
using testing::write_text_file;

// The exact text for a path that needs no quoting, which shows every fixed line of both files.
TEST(ServiceFilesTest, UnitFileIsTheUsualTextForAnOrdinaryPath) {
  EXPECT_EQ(unit_file_text("/home/ann/.local/bin/kelvo"),
            "[Unit]\n"
            "Description=Kelvo P2P Collective Memory Node\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/home/ann/.local/bin/kelvo daemon --accept-terms\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "UMask=0077\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  EXPECT_EQ(desktop_entry_text("/usr/bin/kelvo"),
            "[Desktop Entry]\n"
            "Name=Kelvo\n"
            "Comment=Answers from your cache, the swarm, then your own AI \xe2\x80\x94 Collective AI Memory\n"
            "Exec=sh -c \"/usr/bin/kelvo || \\\\$SHELL\"\n"
            "Terminal=true\n"
            "Type=Application\n"
            "Categories=Development;Utility;\n"
            "Keywords=ai;p2p;memory;llm;mcp;\n"
            "Icon=kelvo\n"
            "StartupWMClass=kelvo\n");
}

// Each path is checked through both quoting functions. "$HOME" stays bare for systemd but is
// escaped for the shell, and the non-ASCII path needs no quotes in either file.
TEST(ServiceFilesTest, ExecutablePathQuoting) {
  struct Case {
    std::string path, exec_start, desktop_exec;
  } cases[] = {
      {"/usr/bin/kelvo", "/usr/bin/kelvo", R"(sh -c "/usr/bin/kelvo || \\$SHELL")"},
      {"/opt/my apps/kelvo", R"("/opt/my apps/kelvo")", R"(sh -c "'/opt/my apps/kelvo' || \\$SHELL")"},
      {"/o/a\"b/kelvo", R"("/o/a\"b/kelvo")", R"(sh -c "'/o/a\\"b/kelvo' || \\$SHELL")"},
      {"/o/it's/kelvo", R"("/o/it's/kelvo")", R"(sh -c "'/o/it'\\\\''s/kelvo' || \\$SHELL")"},
      {"/o/100%/kelvo", R"("/o/100%%/kelvo")", R"(sh -c "'/o/100%%/kelvo' || \\$SHELL")"},
      {"/o/$HOME/kelvo", "/o/$HOME/kelvo", R"(sh -c "'/o/\\$HOME/kelvo' || \\$SHELL")"},
      {"/o/a\\b/kelvo", R"("/o/a\\b/kelvo")", R"(sh -c "'/o/a\\\\b/kelvo' || \\$SHELL")"},
      {"/o/x;rm -rf ~/kelvo", R"("/o/x;rm -rf ~/kelvo")", R"(sh -c "'/o/x;rm -rf ~/kelvo' || \\$SHELL")"},
      {"/o/\xc3\xa9t\xc3\xa9/kelvo", "/o/\xc3\xa9t\xc3\xa9/kelvo", "sh -c \"/o/\xc3\xa9t\xc3\xa9/kelvo || \\\\$SHELL\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemd_exec_word(c.path), c.exec_start) << c.path;
    EXPECT_EQ(desktop_exec_value(c.path), c.desktop_exec) << c.path;
  }
}

// systemd-analyze checks that ExecStart= names an executable file; desktop-file-validate
// checks the entry; gio launches it the way a desktop does, through a stub terminal,
// and the stub program records the path it was started as. (systemd refuses any
// program name holding a quote or a backslash, so those are left to the launcher.)
TEST(ServiceFilesTest, TheOwningToolsAcceptTheFilesAndStartTheRightProgram) {
  // Directory names that need each kind of quoting: a blank, both quote marks, '%', '$', ';' and a
  // backslash.
  const char* const dirs[] = {"plain", "with blank", "quote\"d", "it's", "100%", "$HOME", "semi;colon", "back\\slash"};
  for (const char* name : dirs) {
    // Names holding a quote or a backslash skip systemd-analyze but still go through the desktop
    // checks.
    const bool systemd_can_name_it = std::string_view(name).find_first_of("'\"\\") == std::string_view::npos;
    testing::TempDir tmp;
    const std::string dir = tmp.file(name);
    std::filesystem::create_directories(dir);
    const std::string exe = dir + "/kelvo";
    const std::string log = tmp.file("ran.log");
    // The stub writes its $0 to a temporary file and renames it, so the log never appears half
    // written.
    test::write_script(exe, "printf '%s\\n' \"$0\" > '" + log + ".tmp' && mv '" + log + ".tmp' '" + log + "'\n");

    write_text_file(tmp.file("kelvo.service"), unit_file_text(exe));
    if (systemd_can_name_it) {
      auto verify = run_process("/usr/bin/systemd-analyze", {"verify", tmp.file("kelvo.service")});
      EXPECT_EQ(verify.exit_status, 0) << name << "\n" << verify.out << verify.err;
      EXPECT_EQ(verify.err.find("not executable"), std::string::npos) << name << "\n" << verify.err;
    }

    write_text_file(tmp.file("kelvo.desktop"), desktop_entry_text(exe));
    auto validate = run_process("/usr/bin/desktop-file-validate", {tmp.file("kelvo.desktop")});
    EXPECT_EQ(validate.exit_status, 0) << name << "\n" << validate.out << validate.err;
    EXPECT_EQ(validate.out.find("error"), std::string::npos) << name << "\n" << validate.out;

    std::filesystem::create_directories(tmp.file("term"));
    // The fake terminal drops its first argument and runs the rest, so gio's command reaches the
    // stub program.
    test::write_script(tmp.file("term/xterm"), "shift\nexec \"$@\"\n");
    auto launch = run_process("/usr/bin/gio", {"launch", tmp.file("kelvo.desktop")},
                              {{"PATH", tmp.file("term") + ":/usr/bin:/bin"}, {"DISPLAY", std::nullopt}});
    EXPECT_EQ(launch.exit_status, 0) << name << "\n" << launch.err;
    // The launched terminal writes its line when it gets to it.
    testing::wait_until([&] { return read_text_file(log).ends_with('\n'); });
    // The recorded $0 equals the real path only if every quoting layer was undone correctly.
    EXPECT_EQ(read_text_file(log), exe + "\n") << name;
  }
}

TEST(ServiceFilesTest, SixRgbaPngIconsLargestFirst) {
  // Sizes in the order app_icons() must return them; install writes each one under its "NxN"
  // directory.
  const int expected[] = {512, 256, 128, 64, 48, 32};
  ASSERT_EQ(app_icons().size(), 6u);
  for (std::size_t i = 0; i < app_icons().size(); ++i) {
    const AppIcon& icon = app_icons()[i];
    EXPECT_EQ(icon.pixels, expected[i]);
    EXPECT_EQ(icon.size_dir, std::to_string(expected[i]) + "x" + std::to_string(expected[i]));
    // IHDR: bit depth 8, colour type 6 (RGBA).
    ASSERT_GT(icon.png.size(), 33u);
    EXPECT_EQ(icon.png[24], 8);
    EXPECT_EQ(icon.png[25], 6);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, icon.png.data(), icon.png.size())) << image.message;
    EXPECT_EQ(image.width, static_cast<png_uint_32>(icon.pixels));
    EXPECT_EQ(image.height, static_cast<png_uint_32>(icon.pixels));
    EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGBA));
    image.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE after setting RGBA gives width × height × 4 bytes.
    std::vector<unsigned char> px(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) << image.message;
    // Transparent corners, an opaque middle: a mark, not a filled square.
    EXPECT_EQ(px[3], 0) << icon.pixels;
    // Byte offset of the centre pixel; for 512 that is (256·512 + 256)·4 = 525312, and +3 selects
    // its alpha.
    const std::size_t mid = (static_cast<std::size_t>(icon.pixels / 2) * icon.pixels + icon.pixels / 2) * 4;
    EXPECT_EQ(px[mid + 3], 255) << icon.pixels;
  }
}

}  // namespace
}  // namespace kelvo::install
