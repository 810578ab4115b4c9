// A data directory moved elsewhere and linked back, as an operator lays it
// out: root/store/data is a symbolic link to root/srv/tavrin/data.
#pragma once

#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace kvtest {

// Removed with everything in it when the object goes.
class LinkedLayout {
 public:
  LinkedLayout() {
    std::filesystem::create_directories(target());
    std::filesystem::create_directories(root() + "/store");
    std::filesystem::create_directory_symlink(target(), link());
  }
  // The root by its physical name, so that the names below are what the
  // system gives back.
  std::string root() const { return std::filesystem::canonical(dir_.path()).string(); }
  std::string link() const { return root() + "/store/data"; }
  std::string target() const { return root() + "/srv/tavrin/data"; }
  // "../../Tavrin.conf" from the link by its name, and from its target.
  std::string besideLink() const { return root() + "/Tavrin.conf"; }
  std::string besideTarget() const { return root() + "/srv/Tavrin.conf"; }

 private:
  ScratchDir dir_;
};

}  // namespace kvtest
