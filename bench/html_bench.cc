// The reader's side of bench/html_bench.sh: reads every .html file of a folder through the tools'
// HTML reader and writes its text beside it as NAME.zelk.txt, then prints the reading speed.
// Usage: html_bench <folder>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "documents/html_readers.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: html_bench <folder>\n");
    return 2;
  }
  namespace fs = std::filesystem;
  size_t bytes = 0, pages = 0;
  double seconds = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(argv[1])) {
    if (entry.path().extension() != ".html") continue;
    auto started = std::chrono::steady_clock::now();
    std::string text = zelk::MCPTools::parseHTML(entry.path().string());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    bytes += entry.file_size();
    ++pages;
    fs::path out = entry.path();
    out.replace_extension(".zelk.txt");
    std::ofstream(out, std::ios::binary) << text;
  }
  std::printf("read %zu pages, %.1f KB, in %.2f ms (%.1f MB/s)\n", pages, bytes / 1024.0,
              seconds * 1000, seconds > 0 ? bytes / seconds / 1e6 : 0.0);
  return pages > 0 ? 0 : 1;
}
