#pragma once
// The application icon as 8-bit RGBA PNG files, drawn at build time by kelvo_icongen
// (src/install/icongen/) and compiled into the program.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace kelvo::install {

inline constexpr std::size_t APP_ICON_COUNT = 6;

struct AppIcon {
  std::string_view size_dir;  // "512x512": the hicolor theme's size directory
  int pixels;                 // width and height
  std::span<const unsigned char> png;
};

// Largest first, the order the installer writes them in.
const std::array<AppIcon, APP_ICON_COUNT>& app_icons();

}  // namespace kelvo::install
