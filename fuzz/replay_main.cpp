// Corpus replay: feeds every file under the given directories (or files) to the fuzz entry point
// once. Built with the normal compiler and run by CTest, so every input a fuzzer found stays a
// regression test.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

static void run_file(const fs::path& p, std::size_t& count) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  ++count;
}

int main(int argc, char** argv) {
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    fs::path root(argv[i]);
    if (!fs::exists(root)) continue;
    if (fs::is_regular_file(root)) {
      run_file(root, count);
      continue;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) run_file(e.path(), count);
    }
  }
  // Also the empty input, which every decoder must survive.
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::printf("replayed %zu input(s)\n", count + 1);
  return 0;
}
