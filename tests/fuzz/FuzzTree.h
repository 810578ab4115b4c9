// Scratch tree for the fuzzers. The readers use fixed relative paths
// ("../../Tavrin.conf", "../Mobrel.conf", "metadata.txt" and the shard files),
// so each fuzzer process makes root/a/b under the system's temporary directory
// once, moves into root/a/b and stays there; the tree goes when the process
// exits normally.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace kvfuzz {

inline std::string& treeRoot() {
  static std::string root;
  return root;
}

inline void removeTree() {
  std::error_code ignored;
  if (!treeRoot().empty()) std::filesystem::remove_all(treeRoot(), ignored);
}

// Rewrites the relative paths among the fuzzer's arguments (corpus
// directories, inputs and the path flags) to absolute ones, so that
// they still name the same files after the move into the tree. libFuzzer
// reads its arguments only after LLVMFuzzerInitialize has returned.
inline void absoluteArguments(int* argc, char*** argv) {
  namespace fs = std::filesystem;
  static const char* const kPathFlags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                           "-features_dir=", "-merge_control_file=", "-dump_coverage_dir="};
  auto absolute = [](const std::string& path) {
    return path.empty() || path[0] == '/' ? path : (fs::current_path() / path).string();
  };
  // The program's own name stays: libFuzzer refuses a changed argv[0].
  for (int i = 1; i < *argc; ++i) {
    std::string arg = (*argv)[i];
    std::string rewritten = arg;
    if (!arg.empty() && arg[0] != '-') {
      rewritten = absolute(arg);
    } else {
      for (const char* flag : kPathFlags) {
        const std::string prefix = flag;
        if (arg.compare(0, prefix.size(), prefix) == 0) rewritten = prefix + absolute(arg.substr(prefix.size()));
      }
    }
    // An artifact prefix that names a directory keeps its trailing slash.
    if (rewritten != arg) (*argv)[i] = ::strdup(rewritten.c_str());
  }
}

// Makes the tree and enters root/a/b, after making the arguments absolute;
// aborts when that is impossible, since no input can be run then.
inline void enterScratchTree(int* argc, char*** argv) {
  namespace fs = std::filesystem;
  absoluteArguments(argc, argv);
  std::string pattern = (fs::temp_directory_path() / "kvfuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  treeRoot() = pattern;
  fs::create_directories(pattern + "/a/b");
  if (::chdir((pattern + "/a/b").c_str()) != 0) {
    std::perror("chdir");
    std::abort();
  }
  std::atexit(removeTree);
}

// Removes every file of the working directory, so that each input starts
// from an empty store and the disk does not fill.
inline void clearWorkingDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(".", ec)) {
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

inline void writeBytes(const char* path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path);
    std::abort();
  }
}

// Lines as std::getline gives them: split at "\n", a last line without one
// counted too, nothing after a final "\n".
inline std::vector<std::string> getlineLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Printable form of bytes for failure messages.
inline std::string shown(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n", what.c_str());
  std::abort();
}

}  // namespace kvfuzz
